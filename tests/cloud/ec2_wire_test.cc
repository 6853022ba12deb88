// Reply reading and the client's configuration rules, without a network.
#include "cloud/ec2_wire.h"

#include <functional>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/ec2_client_internal.h"
#include "cloud/errors.h"
#include "cloud/xml.h"
#include "ec2_samples.h"

namespace cloud {
namespace {

using testing::ElementsAre;

// The first item fills the members the reader knows and the second has just its two ids and a
// start time, so one document covers both the mapping and the absent case.
TEST(ec2_replies, snapshots_read_status_as_state_with_tags_and_timestamps) {
  // Every element has the ec2: prefix, so the reader has to match names without their prefix. The
  // unknown futureMember holds a nested status of its own, which must not replace the snapshot's
  // status of pending.
  auto page = wire::read_describe_snapshots(R"(
    <ec2:DescribeSnapshotsResponse xmlns:ec2="http://ec2.amazonaws.com/doc/2016-11-15/">
      <ec2:requestId>r</ec2:requestId>
      <ec2:snapshotSet>
        <ec2:item>
          <ec2:snapshotId>snap-1234567890abcdef0</ec2:snapshotId>
          <ec2:volumeId>vol-1234567890abcdef0</ec2:volumeId>
          <ec2:status>pending</ec2:status>
          <ec2:startTime>2019-02-28T21:28:32.123Z</ec2:startTime>
          <ec2:progress>80%</ec2:progress>
          <ec2:ownerId>123456789012</ec2:ownerId>
          <ec2:volumeSize>8</ec2:volumeSize>
          <ec2:description>Daily &lt;backup&gt;</ec2:description>
          <ec2:encrypted>true</ec2:encrypted>
          <ec2:storageTier>standard</ec2:storageTier>
          <ec2:futureMember><ec2:status>ignored</ec2:status></ec2:futureMember>
          <ec2:tagSet>
            <ec2:item><ec2:key>instance-id</ec2:key><ec2:value>i-1</ec2:value></ec2:item>
            <ec2:item><ec2:key>empty</ec2:key><ec2:value/></ec2:item>
          </ec2:tagSet>
        </ec2:item>
        <ec2:item><ec2:snapshotId>snap-bare</ec2:snapshotId><ec2:volumeId>vol-1</ec2:volumeId>
          <ec2:startTime>2019-02-28T21:28:32Z</ec2:startTime></ec2:item>
      </ec2:snapshotSet>
      <ec2:nextToken/>
    </ec2:DescribeSnapshotsResponse>)");
  // ASSERT stops the test here, because the lines below dereference the optional list and index
  // its second element.
  ASSERT_TRUE(page.response.Snapshots);
  ASSERT_EQ(page.response.Snapshots->size(), 2u);
  const snapshot& s = page.response.Snapshots->front();
  EXPECT_EQ(s.SnapshotId, "snap-1234567890abcdef0");
  EXPECT_EQ(s.VolumeId, "vol-1234567890abcdef0");
  // The wire calls this member status, while the struct calls it State.
  EXPECT_EQ(s.State, "pending");
  EXPECT_EQ(s.StartTime, xml::parse_iso8601("2019-02-28T21:28:32.123Z"));
  // Formatting the parsed time again shows that the milliseconds survive: a time cut to whole
  // seconds would lose the .123.
  EXPECT_EQ(xml::format_iso8601(s.StartTime), "2019-02-28T21:28:32.123Z");
  EXPECT_EQ(s.Progress, "80%");
  EXPECT_EQ(s.OwnerId, "123456789012");
  EXPECT_EQ(s.VolumeSize, 8);
  EXPECT_EQ(s.Description, "Daily <backup>");
  // A tag with an empty value element stays in the list with "" as its value, and the tags keep
  // the order of the document.
  EXPECT_THAT(*s.Tags, ElementsAre(tag{"instance-id", "i-1"}, tag{"empty", ""}));
  // With no status and no tagSet in the item, both members must be nullopt and not an empty string
  // or an empty list.
  const snapshot& bare = (*page.response.Snapshots)[1];
  EXPECT_EQ(bare.State, std::nullopt);
  // Without a start time the item is refused: see an_item_without_its_id_is_refused_by_name.
  EXPECT_EQ(bare.Tags, std::nullopt);
  // The document has an empty nextToken element, which reads as "". Only a missing element gives
  // nullopt, as the next test shows, so a paging caller has to treat both as the end.
  EXPECT_EQ(page.NextToken, "");
}

// A list that the reply leaves out is nullopt, while one that is present without items is an
// engaged, empty vector. Merging the two would lose whether the service reported the list at all.
TEST(ec2_replies, missing_and_empty_lists_stay_distinct) {
  auto none = wire::read_describe_snapshots(
      "<DescribeSnapshotsResponse><requestId>r</requestId></DescribeSnapshotsResponse>");
  EXPECT_EQ(none.response.Snapshots, std::nullopt);
  EXPECT_EQ(none.NextToken, std::nullopt);
  // This reply has no requestId either, and it must still be read without an error.
  auto empty = wire::read_describe_instances(
      "<DescribeInstancesResponse><reservationSet/></DescribeInstancesResponse>");
  ASSERT_TRUE(empty.response.Reservations);
  EXPECT_TRUE(empty.response.Reservations->empty());
}

// A value may be blanks only (EC2 takes "  " as a tag value); the layout
// between elements is still not a value.
TEST(ec2_replies, values_of_blanks_are_kept_and_layout_is_not) {
  // The same text becomes both key and value, with line breaks and indentation around the
  // elements. If that layout were taken as content, the exact match on a single tag below would
  // fail.
  const auto tags = [](const std::string& inner) {
    return "<tagSet>\n  <item>\n    <key>" + inner + "</key>\n    <value>" + inner +
           "</value>\n  </item>\n</tagSet>";
  };
  // The blanks cover one space, several, a tab and a mix with a line break, so trimming or
  // collapsing white space would be noticed in at least one round.
  for (const std::string blanks : {" ", "   ", "\t", " \n "}) {
    // Adds the current blanks, in quotes, to each failure message of this round; without it the
    // four rounds would look alike in the output.
    SCOPED_TRACE("'" + blanks + "'");
    const auto snapshots = wire::read_describe_snapshots(
        "<DescribeSnapshotsResponse><snapshotSet>\n <item>\n  <snapshotId>s</snapshotId>"
        "<volumeId>v</volumeId><startTime>2019-02-28T21:28:32Z</startTime><description>" +
        blanks + "</description>" + tags(blanks) +
        "</item>\n</snapshotSet></DescribeSnapshotsResponse>");
    // The at(0) call throws on an empty list, so a reader that lost the item fails the test
    // instead of reading out of bounds.
    const snapshot& s = snapshots.response.Snapshots->at(0);
    EXPECT_EQ(s.Description, blanks);
    EXPECT_THAT(*s.Tags, ElementsAre(tag{blanks, blanks}));

    const auto volumes = wire::read_describe_volumes(
        "<DescribeVolumesResponse><volumeSet><item><volumeId>vol-1</volumeId>" + tags(blanks) +
        "</item></volumeSet><nextToken>" + blanks + "</nextToken></DescribeVolumesResponse>");
    EXPECT_THAT(*volumes.response.Volumes->at(0).Tags, ElementsAre(tag{blanks, blanks}));
    // The token is compared unchanged because it is opaque to the client: a trimmed token would no
    // longer be the one the service issued.
    EXPECT_EQ(volumes.NextToken, blanks);

    const auto instances = wire::read_describe_instances(
        "<DescribeInstancesResponse><reservationSet><item><instancesSet><item>"
        "<instanceId>i-1</instanceId><placement><availabilityZone>z</availabilityZone>"
        "</placement><keyName>" +
        blanks + "</keyName>" + tags(blanks) +
        "</item></instancesSet></item></reservationSet></DescribeInstancesResponse>");
    // The reference points into instances, which lives until the end of this round. The path goes
    // through the reservation first, since instances are nested inside it.
    const instance& i = instances.response.Reservations->at(0).Instances->at(0);
    EXPECT_EQ(i.KeyName, blanks);
    EXPECT_THAT(*i.Tags, ElementsAre(tag{blanks, blanks}));
  }
}

// The instance has just the members that the reader insists on, its id and an availability zone,
// plus one device and an empty tagSet. Everything else must come back absent rather than as a
// default value.
TEST(ec2_replies, an_instance_without_optional_parts_reads_them_as_absent) {
  auto page = wire::read_describe_instances(R"(<DescribeInstancesResponse><reservationSet><item>
      <reservationId>r-1</reservationId>
      <groupSet><item><groupId>sg-reservation</groupId></item></groupSet>
      <instancesSet><item><instanceId>i-1</instanceId>
        <placement><availabilityZone>us-east-1a</availabilityZone></placement>
        <blockDeviceMapping><item><deviceName>/dev/sdb</deviceName></item></blockDeviceMapping>
        <tagSet/>
      </item></instancesSet></item></reservationSet></DescribeInstancesResponse>)");
  const instance& i = page.response.Reservations->at(0).Instances->at(0);
  // The groupSet in this document belongs to the reservation. A search through all descendants or
  // ancestors would wrongly give the instance sg-reservation.
  EXPECT_EQ(i.SecurityGroups, std::nullopt) << "the reservation's groupSet is not the instance's";
  EXPECT_EQ(i.KeyName, std::nullopt);
  EXPECT_FALSE(i.IamInstanceProfile.has_value());
  EXPECT_FALSE(i.State.has_value());
  // The size is asserted because front() on an empty vector is undefined behaviour.
  ASSERT_EQ(i.BlockDeviceMappings->size(), 1u);
  // A mapping without an ebs element is kept, with Ebs absent, so code that looks for a volume id
  // has to check it first.
  EXPECT_FALSE(i.BlockDeviceMappings->front().Ebs.has_value());
  // The empty tagSet must give an engaged, empty list; nullopt would not compare equal to an empty
  // vector.
  EXPECT_EQ(i.Tags, std::vector<tag>{});
}

// The members every item of a reply carries are checked once, in the reader:
// a reply without one is refused by name instead of reaching the phases.
TEST(ec2_replies, an_item_without_its_id_is_refused_by_name) {
  // Each lambda drops its reader's result, so readers with different return types fit one
  // std::function signature. The body is a std::string because some cases are built at run time by
  // snapshots_page. In the first and ninth cases a complete item comes before the broken one: a
  // single bad item refuses the whole reply. Instances are checked in stages, for the id, the
  // placement and the zone inside it. CreateVolume has no item list, yet its message uses the same
  // wording.
  struct {
    std::function<void(std::string_view)> read;
    std::string body;
    std::string message;
  } cases[] = {
      {[](std::string_view b) { wire::read_describe_volumes(b); },
       "<DescribeVolumesResponse><volumeSet><item><volumeId>vol-1</volumeId></item>"
       "<item><size>8</size></item></volumeSet></DescribeVolumesResponse>",
       "the DescribeVolumes reply has no volumeId for an item"},
      {[](std::string_view b) { wire::read_describe_instance_status(b); },
       "<DescribeInstanceStatusResponse><instanceStatusSet><item><instanceState><name>running"
       "</name></instanceState></item></instanceStatusSet></DescribeInstanceStatusResponse>",
       "the DescribeInstanceStatus reply has no instanceId for an item"},
      {[](std::string_view b) { wire::read_describe_volume_status(b); },
       "<DescribeVolumeStatusResponse><volumeStatusSet><item><availabilityZone>us-east-1a"
       "</availabilityZone></item></volumeStatusSet></DescribeVolumeStatusResponse>",
       "the DescribeVolumeStatus reply has no volumeId for an item"},
      {[](std::string_view b) { wire::read_describe_instances(b); },
       "<DescribeInstancesResponse><reservationSet><item><instancesSet><item><imageId>ami-1"
       "</imageId></item></instancesSet></item></reservationSet></DescribeInstancesResponse>",
       "the DescribeInstances reply has no instanceId for an item"},
      {[](std::string_view b) { wire::read_describe_instances(b); },
       "<DescribeInstancesResponse><reservationSet><item><instancesSet><item><instanceId>i-1"
       "</instanceId></item></instancesSet></item></reservationSet></DescribeInstancesResponse>",
       "the DescribeInstances reply has no placement for an item"},
      {[](std::string_view b) { wire::read_describe_instances(b); },
       "<DescribeInstancesResponse><reservationSet><item><instancesSet><item><instanceId>i-1"
       "</instanceId><placement><tenancy>default</tenancy></placement></item></instancesSet>"
       "</item></reservationSet></DescribeInstancesResponse>",
       "the DescribeInstances reply has no availabilityZone for an item"},
      {[](std::string_view b) { wire::read_run_instances(b); },
       "<RunInstancesResponse><instancesSet><item><instanceId>i-1</instanceId></item>"
       "</instancesSet></RunInstancesResponse>",
       "the RunInstances reply has no placement for an item"},
      {[](std::string_view b) { wire::read_describe_snapshots(b); },
       samples::snapshots_page("<item><volumeId>vol-1</volumeId>"
                               "<startTime>2026-03-05T14:05:00.000Z</startTime></item>",
                               ""),
       "the DescribeSnapshots reply has no snapshotId for an item"},
      {[](std::string_view b) { wire::read_describe_snapshots(b); },
       samples::snapshots_page(samples::snapshot_item("snap-1", "vol-1") +
                                   "<item><snapshotId>snap-2</snapshotId>"
                                   "<startTime>2026-03-05T14:05:00.000Z</startTime></item>",
                               ""),
       "the DescribeSnapshots reply has no volumeId for an item"},
      {[](std::string_view b) { wire::read_describe_snapshots(b); },
       samples::snapshots_page(
           "<item><snapshotId>snap-1</snapshotId><volumeId>vol-1</volumeId></item>", ""),
       "the DescribeSnapshots reply has no startTime for an item"},
      {[](std::string_view b) { wire::read_run_instances(b); },
       "<RunInstancesResponse><instancesSet><item><imageId>ami-1</imageId></item></instancesSet>"
       "</RunInstancesResponse>",
       "the RunInstances reply has no instanceId for an item"},
      {[](std::string_view b) { wire::read_create_volume(b); },
       "<CreateVolumeResponse><status>creating</status></CreateVolumeResponse>",
       "the CreateVolume reply has no volumeId for an item"},
  };
  for (const auto& c : cases) {
    try {
      c.read(c.body);
      // This line is reached only if the reader returned normally; printing the body identifies
      // the case in the table.
      ADD_FAILURE() << "accepted: " << c.body;
    } catch (const response_error& e) {
      // The whole text is compared, so the operation and the missing member must both be right. An
      // exception of another type is not caught here and fails the test.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Covers replies that cannot be used as a whole: no XML, XML of another kind, a cut document, an
// error envelope and numbers that do not fit.
TEST(ec2_replies, bad_documents_fail_with_the_operation_named) {
  // The messages are fragments, not full texts. The two items with a bad state code also lack an
  // instanceId, and the expected text is about the code, so the bad number has to be reported
  // first. The value 99999999999 consists of digits only but is above 2147483647, which is why it
  // counts as out of range and not as a non-integer.
  struct {
    std::string body;
    std::string message;
  } cases[] = {
      {"", "DescribeInstances: the reply is not a readable XML document"},
      {"<html><body>502</body></html>",
       "root element <html> instead of <DescribeInstancesResponse>"},
      {std::string(samples::describe_instances).substr(0, 900), "not a readable XML document"},
      {samples::instance_not_found, "root element <Response>"},
      {"<DescribeInstancesResponse><reservationSet><item><instancesSet><item><instanceState><code>"
       "x</code>"
       "</instanceState></item></instancesSet></item></reservationSet></DescribeInstancesResponse>",
       "DescribeInstances: element 'code' is not an integer: 'x'"},
      {"<DescribeInstancesResponse><reservationSet><item><instancesSet><item><instanceState><code>"
       "99999999999</code>"
       "</instanceState></item></instancesSet></item></reservationSet></DescribeInstancesResponse>",
       "'code' is out of range"},
  };
  for (const auto& c : cases) {
    try {
      wire::read_describe_instances(c.body);
      ADD_FAILURE() << "accepted: " << c.body;
    } catch (const response_error& e) {
      // HasSubstr leaves the reader free to add details around the expected part.
      EXPECT_THAT(e.what(), testing::HasSubstr(c.message));
    }
  }
  EXPECT_THROW(wire::read_describe_snapshots(
                   samples::snapshots_page("<item><startTime>yesterday</startTime></item>", "")),
               response_error);
  // The start_instances document is well formed, but its root is StartInstancesResponse; an
  // acknowledgement counts only if the root belongs to the operation asked about.
  EXPECT_THROW(wire::read_acknowledgement("StopInstances", samples::start_instances),
               response_error);
  // The matching root passes, which shows that the check above turns on the name and not on the
  // contents.
  EXPECT_NO_THROW(wire::read_acknowledgement("StopInstances", samples::stop_instances));
}

// An error body is read into Code, Message and RequestID. Text that is not a usable envelope gives
// an empty result instead of an exception, so the caller can still fall back on the HTTP status.
TEST(ec2_replies, error_envelopes_give_the_first_error) {
  auto ec2 = wire::read_error(
      "<Response><Errors><Error><Code>First</Code><Message>one</Message></Error>"
      "<Error><Code>Second</Code><Message>two</Message></Error></Errors><RequestID>req-1</"
      "RequestID></Response>");
  // The optional is asserted before its members are used, since reading through an empty one is
  // undefined behaviour.
  ASSERT_TRUE(ec2);
  EXPECT_EQ(ec2->Code, "First");
  EXPECT_EQ(ec2->Message, "one");
  EXPECT_EQ(ec2->RequestID, "req-1");

  // STS wraps errors differently: the root is ErrorResponse, the Error sits directly under it
  // without an Errors list, and the id is spelled RequestId. The same function has to understand
  // both forms and fill the same RequestID member.
  auto sts = wire::read_error(R"(<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
      <Error><Type>Sender</Type><Code>AccessDenied</Code><Message>no</Message></Error><RequestId>r2</RequestId></ErrorResponse>)");
  ASSERT_TRUE(sts);
  EXPECT_EQ(sts->Code, "AccessDenied");
  EXPECT_EQ(sts->RequestID, "r2");

  // Three bodies yield no error: a gateway's HTML page, an envelope with an empty list, and a
  // document cut inside the code. In the last one "Cut" must not be passed on, because it may be
  // just the start of a longer code.
  EXPECT_FALSE(wire::read_error("<html>Bad Gateway</html>"));
  EXPECT_FALSE(wire::read_error("<Response><Errors/></Response>"));
  EXPECT_FALSE(wire::read_error("<Response><Errors><Error><Code>Cut"));
}

// The decision takes both the HTTP status and the error code, and the table fixes each pair on its
// own.
TEST(ec2_retry_policy, classifies_as_the_standard_mode_does) {
  // Throttling codes are retried even with status 400, so the code can outweigh the status. Where
  // the code is just the status as text, 502 and 504 are retried but 429 is not. A 5xx status is
  // not enough by itself either: 501 NotImplemented stays a final failure. The remaining cases
  // that are not retried are refusals that the same request would meet again.
  struct {
    int status;
    const char* code;
    bool retried;
  } cases[] = {
      {503, "RequestLimitExceeded", true},
      {400, "Throttling", true},
      {400, "ThrottlingException", true},
      {400, "EC2ThrottledException", true},
      {400, "RequestThrottled", true},
      {400, "SlowDown", true},
      {400, "PriorRequestNotComplete", true},
      {400, "RequestTimeout", true},
      {500, "InternalError", true},
      {503, "Unavailable", true},
      {502, "502", true},
      {504, "504", true},
      {400, "IDPCommunicationError", true},
      {429, "429", false},
      {501, "NotImplemented", false},
      {400, "InvalidInstanceID.NotFound", false},
      {403, "UnauthorizedOperation", false},
      {400, "RequestExpired", false},
      {401, "AuthFailure", false},
      {400, "IncorrectState", false},
      {400, "IdempotentParameterMismatch", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_retryable(c.status, c.code), c.retried) << c.status << " " << c.code;
  }
}

// Regions starting with cn- use the suffix amazonaws.com.cn. The GovCloud region is a partition of
// its own but shares the ordinary amazonaws.com suffix, so a new suffix per partition would be
// wrong.
TEST(ec2_endpoint, default_hosts_by_partition) {
  EXPECT_EQ(default_ec2_endpoint("us-east-1"), "https://ec2.us-east-1.amazonaws.com");
  EXPECT_EQ(default_ec2_endpoint("cn-northwest-1"), "https://ec2.cn-northwest-1.amazonaws.com.cn");
  EXPECT_EQ(default_ec2_endpoint("us-gov-west-1"), "https://ec2.us-gov-west-1.amazonaws.com");
}

// The test starts with all four overrides set and removes the current winner each time, so each
// step shows which source comes next: the EC2-specific variable, the general variable, the
// services section, the profile and finally the default host.
TEST(ec2_endpoint, overrides_apply_in_sdk_order) {
  // The fields are filled by position, so their order in endpoint_sources matters here. The third
  // and sixth are the settings of the environment and of the profile that turn configured
  // endpoints off.
  endpoint_sources all{"https://env-ec2",      "https://env-all", std::nullopt,
                       "https://services-ec2", "https://profile", std::nullopt};
  EXPECT_EQ(choose_ec2_endpoint("eu-west-1", all), "https://env-ec2");
  all.env_ec2.reset();
  EXPECT_EQ(choose_ec2_endpoint("eu-west-1", all), "https://env-all");
  all.env_global.reset();
  EXPECT_EQ(choose_ec2_endpoint("eu-west-1", all), "https://services-ec2");
  all.services_ec2.reset();
  EXPECT_EQ(choose_ec2_endpoint("eu-west-1", all), "https://profile");
  all.profile_global.reset();
  EXPECT_EQ(choose_ec2_endpoint("eu-west-1", all), "https://ec2.eu-west-1.amazonaws.com");

  // The environment's setting discards every configured endpoint, even the EC2-specific variable
  // that would otherwise win. "TRUE" in capitals shows that the value is compared without regard
  // to case.
  endpoint_sources ignored{"https://env-ec2", {}, "TRUE", {}, "https://profile", {}};
  EXPECT_EQ(choose_ec2_endpoint("eu-west-1", ignored), "https://ec2.eu-west-1.amazonaws.com");
  // The profile can turn overrides off as well, as long as the environment says nothing.
  endpoint_sources profile_ignores{{}, {}, {}, {}, "https://profile", "true"};
  EXPECT_EQ(choose_ec2_endpoint("eu-west-1", profile_ignores),
            "https://ec2.eu-west-1.amazonaws.com");
  // An explicit "false" in the environment is not the same as an unset value: it overrides the
  // profile's "true", so the profile's endpoint is used again.
  endpoint_sources env_wins_over_profile_ignore{{}, {}, "false", {}, "https://profile", "true"};
  EXPECT_EQ(choose_ec2_endpoint("eu-west-1", env_wins_over_profile_ignore), "https://profile");
}

// One parsed URL gives two forms, the Host header and the address to call, and they treat the port
// differently.
TEST(ec2_endpoint, urls_give_host_header_and_path) {
  // The header drops a port that is the scheme's default, 443 for https and 80 for http, while the
  // full URL keeps it if it was written. So https with EC2.example.com:443 gives the header
  // ec2.example.com but a URL ending in :443/. Port 4566 stays in both. Host names become lower
  // case, a missing path becomes "/", a query such as ?x=1 is dropped, and IPv6 addresses keep
  // their brackets.
  struct {
    const char* url;
    const char* host_header;
    const char* path;
    const char* full;
  } cases[] = {
      {"https://ec2.us-east-1.amazonaws.com", "ec2.us-east-1.amazonaws.com", "/",
       "https://ec2.us-east-1.amazonaws.com/"},
      {"https://EC2.example.com:443/", "ec2.example.com", "/", "https://ec2.example.com:443/"},
      {"http://127.0.0.1:80", "127.0.0.1", "/", "http://127.0.0.1:80/"},
      {"http://127.0.0.1:4566/ec2?x=1", "127.0.0.1:4566", "/ec2", "http://127.0.0.1:4566/ec2"},
      {"https://[::1]:8443/", "[::1]:8443", "/", "https://[::1]:8443/"},
      {"https://[::1]/", "[::1]", "/", "https://[::1]/"},
  };
  for (const auto& c : cases) {
    endpoint_url u = parse_endpoint_url(c.url);
    EXPECT_EQ(u.host_header(), c.host_header) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
    EXPECT_EQ(u.url(), c.full) << c.url;
  }
  // Each entry breaks one rule: no scheme, a scheme other than http or https, an empty host, port
  // 0, a port above 65535, a port that is no number, and user information before the host. They
  // must be refused with std::invalid_argument when parsed, not later when a request is sent.
  for (const char* bad : {"ec2.amazonaws.com", "ftp://host/", "https:///path", "https://host:0/",
                          "https://host:99999/", "https://host:x/", "https://user@host/"}) {
    EXPECT_THROW(parse_endpoint_url(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace cloud

namespace cloud {
namespace {

// EC2's members are far shorter than a mebibyte: one longer is refused
// with the call named before the document is read, so that one huge member
// costs no more than the body itself; one at the limit is read.
TEST(ec2_replies, a_member_over_one_mebibyte_is_refused_by_name) {
  // Builds a valid reply in which only the length of one tag value varies, so nothing but the size
  // limit can decide the outcome. The size is given in bytes, one 'v' for each.
  const auto volumes_with_tag = [](std::size_t value_bytes) {
    return "<DescribeVolumesResponse><volumeSet><item><volumeId>vol-1</volumeId><tagSet><item>"
           "<key>k</key><value>" +
           std::string(value_bytes, 'v') +
           "</value></item></tagSet></item></volumeSet></DescribeVolumesResponse>";
  };
  // Exactly max_member_bytes is still allowed; the limit is inclusive.
  const auto read = wire::read_describe_volumes(volumes_with_tag(xml::max_member_bytes));
  EXPECT_EQ(read.response.Volumes->at(0).Tags->at(0).Value.size(), xml::max_member_bytes);
  try {
    // One byte more must be refused, which together with the read above fixes the boundary on both
    // sides.
    wire::read_describe_volumes(volumes_with_tag(xml::max_member_bytes + 1));
    FAIL() << "read";
  } catch (const response_error& e) {
    // Only the start of the message is fixed, so the reader may add details after it, but the
    // operation name has to come first.
    EXPECT_THAT(e.what(),
                ::testing::StartsWith("DescribeVolumes: the reply has a member over 1 MiB"));
  }
}

}  // namespace
}  // namespace cloud
