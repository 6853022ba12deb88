// Reply documents in the shapes of the EC2 API Reference examples.
#pragma once

namespace cloud::samples {

// The XML declaration follows the opening parenthesis directly because XML allows it only at the
// very start of a document; a line break before it would make the text unreadable. The reservation
// and the instance each have a groupSet with different ids, so a reader that mixes the levels
// shows up. The two EBS mappings differ in deleteOnTermination, and the tags cover escaped text,
// which decodes to "Server_1 & <co>", and an empty value. Keep the text longer than 900
// characters: ec2_wire_test.cc cuts it there to get a broken document.
inline constexpr const char* describe_instances = R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>8f7724cf-496f-496e-8fe3-example</requestId>
  <reservationSet>
    <item>
      <reservationId>r-1234567890abcdef0</reservationId>
      <ownerId>123456789012</ownerId>
      <groupSet><item><groupId>sg-reservationlevel</groupId><groupName>classic</groupName></item></groupSet>
      <instancesSet>
        <item>
          <instanceId>i-1234567890abcdef0</instanceId>
          <imageId>ami-bff32ccc</imageId>
          <instanceState><code>16</code><name>running</name></instanceState>
          <privateDnsName>ip-192-168-1-88.eu-west-1.compute.internal</privateDnsName>
          <keyName>my_keypair</keyName>
          <amiLaunchIndex>0</amiLaunchIndex>
          <productCodes/>
          <instanceType>t2.micro</instanceType>
          <launchTime>2018-05-08T16:46:19.000Z</launchTime>
          <placement><availabilityZone>eu-west-1c</availabilityZone><groupName/><tenancy>default</tenancy></placement>
          <monitoring><state>disabled</state></monitoring>
          <subnetId>subnet-56f5f633</subnetId>
          <vpcId>vpc-11112222</vpcId>
          <groupSet>
            <item><groupId>sg-e4076980</groupId><groupName>SecurityGroup1</groupName></item>
            <item><groupId>sg-0abcdef</groupId><groupName>SecurityGroup2</groupName></item>
          </groupSet>
          <architecture>x86_64</architecture>
          <rootDeviceType>ebs</rootDeviceType>
          <rootDeviceName>/dev/xvda</rootDeviceName>
          <blockDeviceMapping>
            <item>
              <deviceName>/dev/xvda</deviceName>
              <ebs><volumeId>vol-1234567890abcdef0</volumeId><status>attached</status>
                <attachTime>2015-12-22T10:44:09.000Z</attachTime><deleteOnTermination>true</deleteOnTermination></ebs>
            </item>
            <item>
              <deviceName>/dev/sdf</deviceName>
              <ebs><volumeId>vol-0fedcba9876543210</volumeId><status>attached</status>
                <attachTime>2015-12-22T10:44:09.000Z</attachTime><deleteOnTermination>false</deleteOnTermination></ebs>
            </item>
          </blockDeviceMapping>
          <iamInstanceProfile><arn>arn:aws:iam::123456789012:instance-profile/app</arn><id>AIPAEXAMPLE</id></iamInstanceProfile>
          <tagSet>
            <item><key>Name</key><value>Server_1 &amp; &lt;co&gt;</value></item>
            <item><key>aws:cloudformation:stack-name</key><value/></item>
          </tagSet>
          <hypervisor>xen</hypervisor>
        </item>
      </instancesSet>
    </item>
  </reservationSet>
</DescribeInstancesResponse>)";

inline constexpr const char* describe_volumes =
    R"(<DescribeVolumesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
   <requestId>59dbff89-35bd-4eac-99ed-be587EXAMPLE</requestId>
   <volumeSet>
      <item>
         <volumeId>vol-1234567890abcdef0</volumeId>
         <size>80</size>
         <snapshotId/>
         <availabilityZone>us-east-1a</availabilityZone>
         <status>in-use</status>
         <createTime>2013-12-18T22:35:00.084Z</createTime>
         <attachmentSet>
            <item>
               <volumeId>vol-1234567890abcdef0</volumeId>
               <instanceId>i-1234567890abcdef0</instanceId>
               <device>/dev/sdh</device>
               <status>attached</status>
               <attachTime>2013-12-18T22:35:00.000Z</attachTime>
               <deleteOnTermination>false</deleteOnTermination>
            </item>
         </attachmentSet>
         <volumeType>gp3</volumeType>
         <iops>3000</iops>
         <throughput>125</throughput>
         <encrypted>false</encrypted>
         <multiAttachEnabled>false</multiAttachEnabled>
      </item>
      <item>
         <volumeId>vol-0io1</volumeId>
         <size>20</size>
         <snapshotId>snap-1</snapshotId>
         <availabilityZone>us-east-1a</availabilityZone>
         <status>available</status>
         <volumeType>standard</volumeType>
         <tagSet/>
      </item>
   </volumeSet>
</DescribeVolumesResponse>)";

// One instance still initializing with an attached EBS check, one impaired
// one without it (the account or Region does not report it), one stopped
// instance listed through IncludeAllInstances.
inline constexpr const char* describe_instance_status =
    R"(<DescribeInstanceStatusResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
   <requestId>3be1508e-c444-4fef-89cc-0b1223c4f02f</requestId>
   <instanceStatusSet>
      <item>
         <instanceId>i-1234567890abcdef0</instanceId>
         <availabilityZone>us-east-1d</availabilityZone>
         <instanceState><code>16</code><name>running</name></instanceState>
         <systemStatus>
            <status>ok</status>
            <details><item><name>reachability</name><status>passed</status></item></details>
         </systemStatus>
         <instanceStatus>
            <status>initializing</status>
            <details><item><name>reachability</name><status>initializing</status></item></details>
         </instanceStatus>
         <attachedEbsStatus>
            <status>initializing</status>
            <details><item><name>reachability</name><status>initializing</status></item></details>
         </attachedEbsStatus>
      </item>
      <item>
         <instanceId>i-0598c7d356eba48d7</instanceId>
         <availabilityZone>us-east-1d</availabilityZone>
         <instanceState><code>16</code><name>running</name></instanceState>
         <systemStatus>
            <status>ok</status>
            <details><item><name>reachability</name><status>passed</status></item></details>
         </systemStatus>
         <instanceStatus>
            <status>impaired</status>
            <details>
               <item>
                  <name>reachability</name>
                  <status>failed</status>
                  <impairedSince>2024-05-20T15:31:00.000Z</impairedSince>
               </item>
            </details>
         </instanceStatus>
         <eventsSet>
            <item>
               <code>instance-retirement</code>
               <description>The instance is running on degraded hardware</description>
               <notBefore>2024-05-24T00:00:00+0000</notBefore>
            </item>
         </eventsSet>
      </item>
      <item>
         <instanceId>i-0stopped</instanceId>
         <availabilityZone>us-east-1a</availabilityZone>
         <instanceState><code>80</code><name>stopped</name></instanceState>
         <systemStatus><status>not-applicable</status></systemStatus>
         <instanceStatus><status>not-applicable</status></instanceStatus>
      </item>
   </instanceStatusSet>
</DescribeInstanceStatusResponse>)";

// Unlike DescribeInstances, this reply has no reservationSet: the root itself is the reservation
// and instancesSet sits right below it. The placement with its availabilityZone has to stay, since
// the wire tests expect a RunInstances item without a placement to be refused. The instance is
// still pending, state code 0.
inline constexpr const char* run_instances =
    R"(<RunInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>7bc4e2a5-example</requestId>
  <reservationId>r-1234567890abcdef0</reservationId>
  <ownerId>123456789012</ownerId>
  <groupSet/>
  <instancesSet>
    <item>
      <instanceId>i-0newinstance000</instanceId>
      <imageId>ami-0abcdef1234567890</imageId>
      <instanceState><code>0</code><name>pending</name></instanceState>
      <instanceType>t3.micro</instanceType>
      <clientToken>token-from-request</clientToken>
      <placement><availabilityZone>us-east-1b</availabilityZone></placement>
    </item>
  </instancesSet>
</RunInstancesResponse>)";

// The volume's members sit directly under the root, with no volumeSet or item around them. The
// status is creating, so the reply alone does not show a volume that can be attached. Its volumeId
// is the same as in attach_volume, which lets the two replies follow each other in one scenario;
// change both ids together.
inline constexpr const char* create_volume =
    R"(<CreateVolumeResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>59dbff89-35bd-4eac-99ed-be587EXAMPLE</requestId>
  <volumeId>vol-0newvolnewvol000</volumeId>
  <size>8</size>
  <snapshotId>snap-1234567890abcdef0</snapshotId>
  <availabilityZone>us-east-1a</availabilityZone>
  <status>creating</status>
  <createTime>2008-05-07T11:51:50.000Z</createTime>
  <volumeType>gp3</volumeType>
  <iops>3000</iops>
  <throughput>125</throughput>
  <encrypted>false</encrypted>
  <tagSet><item><key>Name</key><value>data</value></item></tagSet>
</CreateVolumeResponse>)";

// Each item carries two states, the one after the call and the one before it: here 64 stopping and
// 16 running. The call has only been accepted at this point, so the instance is not yet at 80
// stopped. The wire tests also use this document as the one that read_acknowledgement accepts for
// "StopInstances".
inline constexpr const char* stop_instances =
    R"(<StopInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>59dbff89-35bd-4eac-99ed-be587EXAMPLE</requestId>
  <instancesSet>
    <item>
      <instanceId>i-1234567890abcdef0</instanceId>
      <currentState><code>64</code><name>stopping</name></currentState>
      <previousState><code>16</code><name>running</name></previousState>
    </item>
  </instancesSet>
</StopInstancesResponse>)";

// It has the same layout as stop_instances, going from 80 stopped to 0 pending, and only the root
// name tells the two operations apart. The wire tests rely on that: they pass this text to
// read_acknowledgement as a StopInstances reply and expect a response_error.
inline constexpr const char* start_instances =
    R"(<StartInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>59dbff89-35bd-4eac-99ed-be587EXAMPLE</requestId>
  <instancesSet>
    <item>
      <instanceId>i-1234567890abcdef0</instanceId>
      <currentState><code>0</code><name>pending</name></currentState>
      <previousState><code>80</code><name>stopped</name></previousState>
    </item>
  </instancesSet>
</StartInstancesResponse>)";

// The attachment is described directly under the root. Volume, instance and device are the ones
// attached in the first item of describe_volumes, so the pair reads as before and after one
// detach. Status detaching means that the volume is not yet free; a later describe call has to
// show that.
inline constexpr const char* detach_volume =
    R"(<DetachVolumeResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>59dbff89-35bd-4eac-99ed-be587EXAMPLE</requestId>
  <volumeId>vol-1234567890abcdef0</volumeId>
  <instanceId>i-1234567890abcdef0</instanceId>
  <device>/dev/sdh</device>
  <status>detaching</status>
  <attachTime>2008-05-08T11:51:50.000Z</attachTime>
</DetachVolumeResponse>)";

// It attaches the volume that create_volume returned to the instance used by the other samples, as
// /dev/sdf. The status is attaching rather than attached, so a caller that needs the device must
// look again later.
inline constexpr const char* attach_volume =
    R"(<AttachVolumeResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>59dbff89-35bd-4eac-99ed-be587EXAMPLE</requestId>
  <volumeId>vol-0newvolnewvol000</volumeId>
  <instanceId>i-1234567890abcdef0</instanceId>
  <device>/dev/sdf</device>
  <status>attaching</status>
  <attachTime>2008-05-08T11:51:50.000Z</attachTime>
</AttachVolumeResponse>)";

// The only result is the boolean in the return element. The reply names neither the instance nor
// the attribute, so a caller has to remember what it asked for.
inline constexpr const char* modify_instance_attribute =
    R"(<ModifyInstanceAttributeResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>59dbff89-35bd-4eac-99ed-be587EXAMPLE</requestId>
  <return>true</return>
</ModifyInstanceAttributeResponse>)";

// Errors come under the root Response, whatever operation was called, so a reader that checks for
// its own root refuses this text; the wire tests feed it to read_describe_instances for that
// purpose. The id element is spelled RequestID here, not requestId as in successful replies. The
// HTTP status is not part of the body, so a test has to supply it separately. The retry table
// lists this code as not retried.
inline constexpr const char* instance_not_found = R"(<?xml version="1.0" encoding="UTF-8"?>
<Response><Errors><Error><Code>InvalidInstanceID.NotFound</Code><Message>The instance ID 'i-0abc' does not exist</Message></Error></Errors><RequestID>ea966190-f9aa-478e-9ede-example</RequestID></Response>)";

// The envelope is the same as in instance_not_found, but the retry table expects this code, paired
// with status 503, to be retried. The request id 1 differs from the 2 in internal_error, so a test
// using both can tell which failure was reported.
inline constexpr const char* request_limit_exceeded = R"(<?xml version="1.0" encoding="UTF-8"?>
<Response><Errors><Error><Code>RequestLimitExceeded</Code><Message>Request limit exceeded.</Message></Error></Errors><RequestID>1</RequestID></Response>)";

// This is the server-side failure that the retry table pairs with status 500 and expects to be
// retried.
inline constexpr const char* internal_error = R"(<?xml version="1.0" encoding="UTF-8"?>
<Response><Errors><Error><Code>InternalError</Code><Message>An internal error has occurred</Message></Error></Errors><RequestID>2</RequestID></Response>)";

// One page of DescribeSnapshots; `next` is the raw nextToken element or "".
inline std::string snapshots_page(const std::string& items, const std::string& next) {
  // Both arguments are inserted as they are, without escaping, so each must already be well-formed
  // XML. Empty items give an empty snapshotSet, not a missing one. With next as "" the page has no
  // nextToken element; "<nextToken/>" gives an element with empty text, which the reader keeps
  // apart from a missing one, and "<nextToken>abc</nextToken>" announces a further page.
  return R"(<DescribeSnapshotsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/"><requestId>r</requestId><snapshotSet>)" +
         items + "</snapshotSet>" + next + "</DescribeSnapshotsResponse>";
}

// Builds one completed snapshot for snapshots_page; several results can be joined with + to fill a
// page. It supplies the three members without which the reader tests expect a refusal: snapshotId,
// volumeId and startTime. Pass start when a test depends on the date, since otherwise all items
// share the same time.
inline std::string snapshot_item(const std::string& id, const std::string& volume,
                                 const std::string& start = "2019-02-28T21:28:32.000Z") {
  // The arguments are not escaped, so an id containing & or < would break the page. Adjacent
  // literals are joined before any + is applied, which is why the text split after "8</" still
  // forms one closing volumeSize tag. There is no tagSet, so the item has no tags list rather than
  // an empty one.
  return "<item><snapshotId>" + id + "</snapshotId><volumeId>" + volume +
         "</volumeId><status>completed</status><startTime>" + start +
         "</startTime><progress>100%</progress><ownerId>123456789012</ownerId><volumeSize>8</"
         "volumeSize>"
         "<description/><encrypted>false</encrypted></item>";
}

}  // namespace cloud::samples
