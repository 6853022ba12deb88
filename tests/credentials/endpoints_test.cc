// Where the container and instance sources would connect, decided from the
// environment alone (nothing is contacted here).
#include <gtest/gtest.h>

#include "cloud/container_credentials.h"
#include "cloud/imds_credentials.h"
#include "credentials/test_env.h"

namespace {

class source_urls : public credtest::aws_env_test {};

TEST_F(source_urls, container_relative_and_full_uris) {
  using cloud::detail::container_credentials_url;
  // With neither variable set there is no container source, which is not an error.
  EXPECT_EQ(container_credentials_url(), std::nullopt);
  set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "https://creds.example.com/x");
  EXPECT_EQ(container_credentials_url(), "https://creds.example.com/x");
  // The relative form always means the ECS agent, and wins over the full one.
  set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc");
  EXPECT_EQ(container_credentials_url(), "http://169.254.170.2/v2/credentials/abc");
  // The relative form would otherwise keep winning, and the loops below would never reach the full
  // URIs they set.
  unset("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");

  // Plain HTTP is accepted for loopback hosts and these two fixed addresses, whereas the https URL
  // above could name an ordinary host.
  for (const char* ok : {"http://127.0.0.1:8080/c", "http://localhost/c", "http://[::1]:9/c",
                         "http://169.254.170.23/v1/credentials", "http://[fd00:ec2::23]/c"}) {
    set("AWS_CONTAINER_CREDENTIALS_FULL_URI", ok);
    EXPECT_EQ(container_credentials_url(), ok);
  }
  for (const char* bad : {"http://10.0.0.1/c", "http://example.com/c", "file:///etc/passwd"}) {
    set("AWS_CONTAINER_CREDENTIALS_FULL_URI", bad);
    // A refused URI throws, so a bad setting is not mistaken for an absent one.
    EXPECT_THROW(container_credentials_url(), std::runtime_error) << bad;
  }
}

// Settings pile up through this test and are not cleared, so each later expectation also shows
// which one wins: the config file's endpoint over the IPv6 mode, the environment's endpoint over
// the file, and the disable switch over them all.
TEST_F(source_urls, instance_metadata_endpoint_and_switch) {
  using cloud::detail::imds_endpoint;
  EXPECT_EQ(imds_endpoint(nullptr, "default"), std::nullopt);  // disabled by the fixture
  set("AWS_EC2_METADATA_DISABLED", "FALSE");
  EXPECT_EQ(imds_endpoint(nullptr, "default"), "http://169.254.169.254");
  set("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv6");
  EXPECT_EQ(imds_endpoint(nullptr, "default"), "http://[fd00:ec2::254]");

  write_config("[default]\nec2_metadata_service_endpoint = http://127.0.0.1:7/\n");
  // The config must be written first, since the files are loaded here and passed in by pointer.
  const auto files = cloud::load_shared_files();
  EXPECT_EQ(imds_endpoint(&files, "default"), "http://127.0.0.1:7");
  set("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:8//");
  // Both trailing slashes are dropped, as the single one from the file was.
  EXPECT_EQ(imds_endpoint(&files, "default"), "http://127.0.0.1:8");
  set("AWS_EC2_METADATA_DISABLED", "True");
  EXPECT_EQ(imds_endpoint(&files, "default"), std::nullopt);
}

}  // namespace
