#include "aws/aws_info.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "aws/ec2_client.h"
#include "aws/sigv4.h"
#include "capture_logger.h"
#include "fake_aws.h"
#include "support/eventually.h"
#include "test_server.h"

namespace morvia::aws {
namespace {

using fake::DescribeAnswer;
using fake::Eni;
using fake::ErrorAnswer;
using fake::FakeEc2;
using fake::FakeImds;
using result::Status;
using testing::CaptureLogger;
using testing::TempDir;
using testing::TestCa;

constexpr const char* kKeyId = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

bool WaitFor(const std::function<bool()>& pred) {
  return testsupport::Eventually(pred, std::chrono::seconds(15), std::chrono::milliseconds(20));
}

// Every AWS setting the code reads starts unset, HOME points into a
// temporary directory, and the endpoints go to the stand-ins.
class Aws : public ::testing::Test {
 protected:
  static constexpr std::array kVars = {"AWS_ACCESS_KEY_ID",
                                       "AWS_SECRET_ACCESS_KEY",
                                       "AWS_SESSION_TOKEN",
                                       "AWS_ACCESS_KEY",
                                       "AWS_SECRET_KEY",
                                       "AWS_PROFILE",
                                       "AWS_DEFAULT_PROFILE",
                                       "AWS_SHARED_CREDENTIALS_FILE",
                                       "AWS_CONFIG_FILE",
                                       "AWS_EC2_METADATA_DISABLED",
                                       "AWS_EC2_METADATA_SERVICE_ENDPOINT",
                                       "AWS_ENDPOINT_URL",
                                       "AWS_ENDPOINT_URL_EC2",
                                       "AWS_CA_BUNDLE"};
  Aws() : ca(TestCa::Create(dir.Path())), ec2(ca), imds("eu-central-1") {
    for (const char* v : kVars) unsetenv(v);
    home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", dir.Path().c_str(), 1);
    setenv("AWS_ENDPOINT_URL_EC2", ec2.Url().c_str(), 1);
    setenv("AWS_CA_BUNDLE", ca.caFile.c_str(), 1);
    setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.Url().c_str(), 1);
    ec2.AddKey(kKeyId, kSecret);
  }
  ~Aws() override {
    for (const char* v : kVars) unsetenv(v);
    setenv("HOME", home.c_str(), 1);
  }

  TempDir dir;
  TestCa ca;
  FakeEc2 ec2;
  FakeImds imds;
  std::string home;
};

// The Authorization header botocore computes offline for the same request.
std::pair<std::string, std::string> Botocore(const SignableRequest& r, const Credentials& c,
                                             const std::string& region, const std::string& stamp,
                                             const std::string& url) {
  std::string cmd = "python3 " MORVIA_SIGV4_SCRIPT;
  auto quote = [](const std::string& s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
  };
  for (const std::string& a :
       {c.accessKeyId, c.secretAccessKey, c.sessionToken, region, std::string("ec2"), stamp, url, r.body})
    cmd += " " + quote(a);
  for (const auto& [k, v] : r.headers) cmd += " " + quote(k) + " " + quote(v);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  std::size_t nl = out.find('\n');
  if (nl == std::string::npos) return {out, ""};
  std::string second = out.substr(nl + 1);
  if (!second.empty() && second.back() == '\n') second.pop_back();
  return {out.substr(0, nl), second};
}

TEST(SigV4, MatchesBotocore) {
  struct Case {
    const char* name;
    std::string url, host, region;
    Credentials creds;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"long-term keys",
       "https://ec2.us-east-1.amazonaws.com/",
       "ec2.us-east-1.amazonaws.com",
       "us-east-1",
       {kKeyId, kSecret, ""},
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}},
      {"role session with a port and folded blanks",
       "https://127.0.0.1:8443/",
       "127.0.0.1:8443",
       "eu-central-1",
       {"ASIAQNZGKIQY56JQ7WML", kSecret, "IQoJb3JpZ2luX2VjEJr//////////wEaCXVzLWVhc3QtMSJHMEUCIQ=="},
       {{"Content-Type", "application/x-www-form-urlencoded;  charset=utf-8"}, {"X-Extra", "  a   b "}}},
  };
  // 2024-01-02T03:04:05Z
  auto when = std::chrono::system_clock::from_time_t(1704164645);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignableRequest r;
    r.host = c.host;
    r.body = "Action=DescribeNetworkInterfaces&Version=2016-11-15";
    r.headers = c.headers;
    auto theirs = Botocore(r, c.creds, c.region, "20240102T030405Z", c.url);
    SignV4(r, c.creds, c.region, "ec2", when);
    std::string date, auth, token;
    for (const auto& [k, v] : r.headers) {
      if (k == "X-Amz-Date") date = v;
      if (k == "Authorization") auth = v;
      if (k == "X-Amz-Security-Token") token = v;
    }
    EXPECT_EQ(date, theirs.first);
    EXPECT_EQ(auth, theirs.second) << CanonicalRequest(r);
    EXPECT_EQ(token, c.creds.sessionToken);
  }
}

TEST(Ec2Answers, ReadsPrimaryAddressesAndLabelsAndErrors) {
  auto got = ParseDescribeNetworkInterfaces(
      DescribeAnswer({{"eni-0a1", "ELB app/web/123", "10.0.1.5", "10.0.1.6", ""},
                      {"eni-0b2", "", "10.0.2.7", "", "2600:1f18:abcd::7"}}));
  ASSERT_TRUE(got.ok()) << got.error().message;
  const auto& enis = got->interfaces;
  ASSERT_EQ(enis.size(), 2u);
  EXPECT_EQ(enis[0].networkInterfaceId, "eni-0a1");
  EXPECT_EQ(enis[0].description, "ELB app/web/123");
  EXPECT_EQ(enis[0].privateIpAddress, "10.0.1.5");  // the primary, not the one of the address set
  EXPECT_EQ(enis[1].description, "");
  EXPECT_EQ(enis[1].ipv6Address, "2600:1f18:abcd::7");
  EXPECT_EQ(got->nextToken, "");
  EXPECT_EQ(ParseDescribeNetworkInterfaces(DescribeAnswer({}, "page-2/xyz"))->nextToken, "page-2/xyz");

  EXPECT_TRUE(ParseDescribeNetworkInterfaces(DescribeAnswer({})).ok());
  for (const std::string& bad : {std::string("<DescribeNetworkInterfacesResponse><networkInterfaceSet>"),
                                 ErrorAnswer("AuthFailure", "no"), std::string("")})
    EXPECT_FALSE(ParseDescribeNetworkInterfaces(bad).ok()) << bad;
  EXPECT_EQ(ParseEc2Error(ErrorAnswer("RequestLimitExceeded", "Request limit exceeded.")),
            "RequestLimitExceeded: Request limit exceeded.");
  EXPECT_EQ(ParseEc2Error("<html>"), "");
}

TEST_F(Aws, TwoRegionsInOneMapAndAFailedRegionKeepsThePreviousMap) {
  ec2.Answer("us-east-1", 200,
             DescribeAnswer({{"eni-0a1", "ELB app/web/123", "10.0.1.5", "10.0.1.6", ""},
                             {"eni-0b2", "", "10.0.2.7", "", "2600:1f18:abcd::7"}}));
  ec2.Answer("eu-west-1", 200,
             DescribeAnswer({{"eni-0c3", "NAT gateway", "172.31.0.9", "", ""},
                             {"eni-0d4", "later wins", "10.0.2.7", "", ""}}));
  CaptureLogger log;
  auto info = AwsInfo::WithKeys(kKeyId, kSecret, "us-east-1, eu-west-1,", {}, &log);
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ((*info)->Regions(), (std::vector<std::string>{"us-east-1", "eu-west-1"}));
  EXPECT_EQ((*info)->GetEniMap(), nullptr);

  Status st = (*info)->Reload();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EniMapPtr first = (*info)->GetEniMap();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, (EniMap{{"10.0.1.5", "ELB app/web/123"},
                            {"10.0.2.7", "later wins"},
                            {"2600:1f18:abcd::7", "eni-0b2"},
                            {"172.31.0.9", "NAT gateway"}}));
  auto calls = ec2.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].region, "us-east-1");
  EXPECT_EQ(calls[1].region, "eu-west-1");
  for (const auto& c : calls)
    EXPECT_EQ(c.body, "Action=DescribeNetworkInterfaces&Version=2016-11-15");
  EXPECT_EQ(ec2.Rejected(), 0);

  // The second region fails in several ways: each time it keeps its
  // interfaces of the first reload, and the first region's news are taken up.
  ec2.Answer("us-east-1", 200, DescribeAnswer({{"eni-9", "new", "10.9.9.9", "", ""}}));
  const EniMap kept = {{"10.9.9.9", "new"}, {"172.31.0.9", "NAT gateway"}, {"10.0.2.7", "later wins"}};
  for (auto [status, body] : {std::pair{503, ErrorAnswer("Unavailable", "The service is unavailable.")},
                              std::pair{400, ErrorAnswer("UnauthorizedOperation", "You are not authorized.")},
                              std::pair{200, std::string("<DescribeNetworkInterfacesResponse><networkInter")},
                              std::pair{200, std::string("not xml at all")}}) {
    ec2.Answer("eu-west-1", status, body);
    Status failed = (*info)->Reload();
    ASSERT_FALSE(failed.ok()) << body;
    EXPECT_NE(failed.error().message.find("eu-west-1"), std::string::npos) << failed.error().message;
    ASSERT_NE((*info)->GetEniMap(), nullptr);
    EXPECT_EQ(*(*info)->GetEniMap(), kept) << body;
  }
  EXPECT_EQ(*first, (EniMap{{"10.0.1.5", "ELB app/web/123"},
                            {"10.0.2.7", "later wins"},
                            {"2600:1f18:abcd::7", "eni-0b2"},
                            {"172.31.0.9", "NAT gateway"}}));  // snapshots never change

  // The loop logs a failed reload, never the secret; the region that
  // answers is in the map meanwhile, the other joins once it answers.
  AwsInfoOptions fast;
  fast.reloadPeriod = std::chrono::milliseconds(50);
  auto looping = AwsInfo::WithKeys(kKeyId, kSecret, "us-east-1,eu-west-1", fast, &log);
  ASSERT_TRUE(looping.ok());
  (*looping)->Start();
  ASSERT_TRUE(WaitFor([&] { return log.All().find("not XML") != std::string::npos; })) << log.All();
  ASSERT_NE((*looping)->GetEniMap(), nullptr);
  EXPECT_EQ(*(*looping)->GetEniMap(), (EniMap{{"10.9.9.9", "new"}}));
  ec2.Answer("eu-west-1", 200, DescribeAnswer({{"eni-eu", "", "172.31.5.5", "", ""}}));
  ASSERT_TRUE(WaitFor([&] {
    auto m = (*looping)->GetEniMap();
    return m && *m == EniMap{{"10.9.9.9", "new"}, {"172.31.5.5", "eni-eu"}};
  }));
  EXPECT_EQ(log.All().find(kSecret), std::string::npos);
}

TEST_F(Aws, FollowsPagesAndWaitsOutThrottlingKeepingWhatItHas) {
  // 2,500 interfaces in one region that EC2 answers in three pages.
  std::vector<Eni> enis;
  EniMap all;
  for (int i = 0; i < 2500; ++i) {
    std::string ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    enis.push_back({"eni-" + std::to_string(i), "", ip, "", ""});
    all[ip] = "eni-" + std::to_string(i);
  }
  ec2.SetInterfaces("us-east-1", enis, 1000);
  ec2.Answer("eu-west-1", 200, DescribeAnswer({{"eni-eu", "eu", "172.16.0.1", "", ""}}));
  AwsInfoOptions options;
  options.throttleDelay = std::chrono::milliseconds(10);
  options.throttleRetries = 3;
  auto info = AwsInfo::WithKeys(kKeyId, kSecret, "us-east-1,eu-west-1", options);
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE((*info)->Reload().ok());
  auto calls = ec2.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].body, "Action=DescribeNetworkInterfaces&Version=2016-11-15");
  EXPECT_EQ(calls[1].body, "Action=DescribeNetworkInterfaces&NextToken=1000&Version=2016-11-15");
  EXPECT_EQ(calls[2].body, "Action=DescribeNetworkInterfaces&NextToken=2000&Version=2016-11-15");
  EniMap both = all;
  both["172.16.0.1"] = "eu";
  EniMapPtr full = (*info)->GetEniMap();
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(*full, both);

  // Half the calls throttled: waited out and asked again, nothing lost.
  ec2.SetThrottling(0.5);
  for (int i = 0; i < 5; ++i) {
    Status st = (*info)->Reload();
    ASSERT_NE((*info)->GetEniMap(), nullptr);
    EXPECT_EQ(*(*info)->GetEniMap(), both) << (st.ok() ? "" : st.error().message);
  }
  EXPECT_GT(ec2.Throttled(), 0);

  // Every call throttled: the reload gives up after its retries, says so,
  // and the map stays whole.
  ec2.SetThrottling(1);
  size_t before = ec2.Calls().size();
  Status st = (*info)->Reload();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("RequestLimitExceeded"), std::string::npos) << st.error().message;
  EXPECT_EQ(ec2.Calls().size() - before, 2u * (1 + 3));  // each region: one call and three retries
  EXPECT_EQ(*(*info)->GetEniMap(), both);

  // Throttled in the middle of a region's pages: that region keeps its last
  // complete answer, the other one is taken up.
  ec2.SetThrottling(0);
  ec2.Answer("eu-west-1", 200, DescribeAnswer({{"eni-eu", "eu renamed", "172.16.0.1", "", ""}}));
  enis.pop_back();
  ec2.SetInterfaces("us-east-1", enis, 1000);
  ec2.ThrottleAfter("us-east-1", 1);  // its first page answers, later calls are throttled
  EXPECT_FALSE((*info)->Reload().ok());
  both["172.16.0.1"] = "eu renamed";
  EXPECT_EQ(*(*info)->GetEniMap(), both);
}

TEST_F(Aws, WrongKeysAndBadRegionsFail) {
  ec2.Answer("us-east-1", 200, DescribeAnswer({{"eni-1", "", "10.0.0.1", "", ""}}));
  auto info = AwsInfo::WithKeys(kKeyId, "not-the-secret", "us-east-1");
  ASSERT_TRUE(info.ok());
  Status st = (*info)->Reload();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("SignatureDoesNotMatch"), std::string::npos) << st.error().message;
  EXPECT_EQ((*info)->GetEniMap(), nullptr);

  for (const char* regions : {"", " , ", "us-east-1,evil.example.com/x", "US-EAST-1"})
    EXPECT_FALSE(AwsInfo::WithKeys(kKeyId, kSecret, regions).ok()) << regions;
  EXPECT_FALSE(AwsInfo::WithKeys("", kSecret, "us-east-1").ok());
}

TEST_F(Aws, WithoutKeyTakesTheCredentialChainAndTheInstanceRegion) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string keyId, token;
  } cases[] = {
      {"environment",
       [] {
         setenv("AWS_ACCESS_KEY_ID", "AKIAENVEXAMPLE", 1);
         setenv("AWS_SECRET_ACCESS_KEY", "env-secret", 1);
         setenv("AWS_SESSION_TOKEN", "env-token", 1);
       },
       "AKIAENVEXAMPLE", "env-token"},
      {"shared credentials file, named profile",
       [&] {
         dir.Write("credentials-file",
                   "[default]\naws_access_key_id = AKIAWRONG\naws_secret_access_key = x\n\n"
                   "[agent]\naws_access_key_id = AKIAFILEEXAMPLE\naws_secret_access_key = file-secret\n");
         setenv("AWS_SHARED_CREDENTIALS_FILE", (dir.Path() + "/credentials-file").c_str(), 1);
         setenv("AWS_PROFILE", "agent", 1);
       },
       "AKIAFILEEXAMPLE", ""},
      {"config file in HOME",
       [&] {
         std::filesystem::create_directories(dir.Path() + "/.aws");
         dir.Write(".aws/config",
                   "[profile other]\naws_access_key_id = AKIAWRONG\naws_secret_access_key = x\n"
                   "[default]\nregion = us-east-1\naws_access_key_id = AKIACONFIGEXAMPLE\n"
                   "aws_secret_access_key = config-secret\n");
       },
       "AKIACONFIGEXAMPLE", ""},
      {"instance role", [&] { imds.SetRole("agent-role", "ASIAROLEEXAMPLE", "role-secret", "role-token"); },
       "ASIAROLEEXAMPLE", "role-token"},
  };
  ec2.AddKey("AKIAENVEXAMPLE", "env-secret");
  ec2.AddKey("AKIAFILEEXAMPLE", "file-secret");
  ec2.AddKey("AKIACONFIGEXAMPLE", "config-secret");
  ec2.AddKey("ASIAROLEEXAMPLE", "role-secret");
  ec2.Answer("eu-central-1", 200, DescribeAnswer({{"eni-1", "frankfurt", "10.1.0.1", "", ""}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* v : kVars) {
      if (std::string(v).find("ENDPOINT") == std::string::npos && std::string(v) != "AWS_CA_BUNDLE")
        unsetenv(v);
    }
    std::filesystem::remove_all(dir.Path() + "/.aws");
    c.setup();
    auto info = AwsInfo::WithoutKey();
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_EQ((*info)->Regions(), std::vector<std::string>{"eu-central-1"});
    Status st = (*info)->Reload();
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(*(*info)->GetEniMap(), (EniMap{{"10.1.0.1", "frankfurt"}}));
    ASSERT_FALSE(ec2.Calls().empty());
    EXPECT_EQ(ec2.Calls().back().accessKeyId, c.keyId);
    EXPECT_EQ(ec2.Calls().back().securityToken, c.token);
  }
  EXPECT_EQ(ec2.Rejected(), 0);
}

TEST_F(Aws, MetadataServiceThatRefusesMeansNoMap) {
  setenv("AWS_ACCESS_KEY_ID", kKeyId, 1);
  setenv("AWS_SECRET_ACCESS_KEY", kSecret, 1);

  imds.SetTokenStatus(403);
  auto info = AwsInfo::WithoutKey();
  ASSERT_FALSE(info.ok());
  EXPECT_NE(info.error().message.find("status 403"), std::string::npos) << info.error().message;

  setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  int before = imds.Requests();
  EXPECT_FALSE(AwsInfo::WithoutKey().ok());
  EXPECT_EQ(imds.Requests(), before);
  unsetenv("AWS_EC2_METADATA_DISABLED");

  imds.Stop();  // nothing listens any more
  EXPECT_FALSE(AwsInfo::WithoutKey().ok());
  EXPECT_TRUE(ec2.Calls().empty());
}

// The worker's single instance; one test, since the instance stays for the
// life of the process.
TEST_F(Aws, WorkerInstanceIsMadeOnce) {
  EXPECT_EQ(GetEniMap(), nullptr);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(NewAwsInfo(kKeyId, kSecret, "us-east-1,bad region"), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Error creating session invalid region"),
            std::string::npos);
  EXPECT_EQ(GetEniMap(), nullptr);

  ec2.Answer("us-east-1", 200, DescribeAnswer({{"eni-1", "web", "10.0.0.1", "", ""}}));
  auto info = NewAwsInfo(kKeyId, kSecret, "us-east-1");
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(WaitFor([] { return GetEniMap() != nullptr; }));
  EXPECT_EQ(*GetEniMap(), (EniMap{{"10.0.0.1", "web"}}));
  int imdsRequests = imds.Requests();
  EXPECT_EQ(NewAwsInfoWithoutKey().info, info);
  EXPECT_EQ(NewAwsInfo("other", "keys", "eu-west-1"), info);
  EXPECT_EQ(imds.Requests(), imdsRequests);
}

}  // namespace
}  // namespace morvia::aws
