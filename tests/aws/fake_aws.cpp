/*
 * Serves EC2 Query calls and instance metadata requests from tables in memory, which tests fill
 * through setters and inspect through counters. Each server callback enters a handle method that
 * holds mu_ for nearly its whole run, so a request sees one consistent state. An EC2 call is
 * parsed, signed again with the stored secret and compared, then recorded, perhaps throttled, and
 * answered with a page of interfaces or the canned answer of its region. A metadata client must
 * first fetch a token with PUT, because the other paths refuse a request without an issued one.
 */
#include "fake_aws.h"

#include <ctime>

#include "aws/sigv4.h"

namespace morvia::aws::fake {

namespace {

// "AWS4-HMAC-SHA256 Credential=AKID/date/region/service/aws4_request, SignedHeaders=a;b, Signature=..."
std::map<std::string, std::string> authParts(const std::string& auth) {
  // Scanning starts at the space after the algorithm name and steps from comma to comma. Only the
  // first '=' of a part separates name from value. A header without a space gives an empty map.
  std::map<std::string, std::string> out;
  std::size_t pos = auth.find(' ');
  while (pos != std::string::npos && pos < auth.size()) {
    std::size_t start = auth.find_first_not_of(" ,", pos);
    if (start == std::string::npos) break;
    std::size_t end = auth.find(',', start);
    std::string part = auth.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t eq = part.find('=');
    if (eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 1);
    // After the last part this is npos, which ends the loop.
    pos = end;
  }
  return out;
}

// Returns one more element than there are separators, empty ones included: "a;;b" gives three and
// "" gives one empty string. Callers may therefore read element 0 unchecked, but no further.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t e = s.find(sep, pos);
    out.push_back(s.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
    if (e == std::string::npos) return out;
    pos = e + 1;
  }
}

}  // namespace

// server_ is the last member declared, so the tables its callback uses exist before it starts and
// outlive it on destruction. Keep it last.
FakeEc2::FakeEc2(const testing::TestCa& ca)
    : server_([this](const testing::HttpRequest& r, testing::ResponseWriter& w) { handle(r, w); }, &ca) {}

void FakeEc2::AddKey(const std::string& accessKeyId, const std::string& secret) {
  std::lock_guard lk(mu_);
  keys_[accessKeyId] = secret;
}

// Has no visible effect while the region has interfaces, because handle looks those up first.
void FakeEc2::Answer(const std::string& region, int status, const std::string& body) {
  std::lock_guard lk(mu_);
  answers_[region] = {status, body};
}

void FakeEc2::SetInterfaces(const std::string& region, std::vector<Eni> enis, std::size_t pageSize) {
  std::lock_guard lk(mu_);
  interfaces_[region] = {std::move(enis), pageSize};
}

void FakeEc2::SetThrottling(double share) {
  std::lock_guard lk(mu_);
  throttling_ = share;
}

void FakeEc2::ThrottleAfter(const std::string& region, int calls) {
  std::lock_guard lk(mu_);
  throttleAfter_[region] = calls;
}

int FakeEc2::Throttled() const {
  std::lock_guard lk(mu_);
  return throttled_;
}

int64_t FakeEc2::BytesServed() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

// Returns a copy made under the lock, so a test can walk it while further requests arrive.
std::vector<FakeEc2::Call> FakeEc2::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

int FakeEc2::Rejected() const {
  std::lock_guard lk(mu_);
  return rejected_;
}

void FakeEc2::handle(const testing::HttpRequest& r, testing::ResponseWriter& w) {
  auto parts = authParts(r.Header("authorization"));
  // A missing Credential reads as an empty string and splits into one element, which the size test
  // below turns into a 401.
  auto scope = split(parts["Credential"], '/');
  // The lambdas below change counters and rely on this lock. mu_ is not recursive, so nothing
  // called from here may use the public getters or setters.
  std::lock_guard lk(mu_);
  auto reject = [&](int status, const char* code, const char* message) {
    ++rejected_;
    w.Send(status, ErrorAnswer(code, message));
  };
  if (scope.size() != 5 || scope[3] != "ec2" || scope[4] != "aws4_request") {
    return reject(401, "AuthFailure", "AWS was not able to validate the provided access credentials");
  }
  auto key = keys_.find(scope[0]);
  if (key == keys_.end())
    return reject(401, "AuthFailure", "AWS was not able to validate the provided access credentials");

  // Sign the request as received, with the time it names, and compare.
  SignableRequest again;
  again.method = r.method;
  again.host = r.Header("host");
  again.path = r.path;
  again.body = r.body;
  // These three reach SignV4 by other ways: the host field, the time argument and the credentials.
  // Other signed headers are copied with their received values, so a changed one alters the
  // signature.
  for (const std::string& name : split(parts["SignedHeaders"], ';')) {
    if (name != "host" && name != "x-amz-date" && name != "x-amz-security-token") {
      again.headers.emplace_back(name, r.Header(name));
    }
  }
  // The time is UTC, hence timegm and not mktime, which would apply the local zone:
  // 20240501T100000Z becomes 1714557600 on any machine.
  std::tm tm{};
  strptime(r.Header("x-amz-date").c_str(), "%Y%m%dT%H%M%SZ", &tm);
  SignV4(again, {scope[0], key->second, r.Header("x-amz-security-token")}, scope[2], "ec2",
         std::chrono::system_clock::from_time_t(timegm(&tm)));
  std::string expected;
  for (const auto& [k, v] : again.headers) {
    if (k == "Authorization") expected = v;
  }
  // The whole header is compared as text, so the order and spacing of its parts count too. If
  // signing produced no Authorization, expected stays empty and cannot match, since the received
  // header has a five-part scope by now. A well-signed request that is not a POST gets the same
  // 403.
  if (expected != r.Header("authorization") || r.method != "POST") {
    return reject(403, "SignatureDoesNotMatch",
                  "The request signature we calculated does not match the signature you provided.");
  }
  // Recorded before throttling and paging, so Calls() includes calls refused with 503 or 400, but
  // none that failed authentication.
  calls_.push_back({scope[2], scope[0], r.Header("x-amz-security-token"), r.body});
  auto send = [&](int status, const std::string& body) {
    // Counts body bytes only, without headers. Answers sent by reject bypass this lambda and are
    // not counted.
    bytes_ += static_cast<int64_t>(body.size());
    w.Send(status, body, {{"Content-Type", "text/xml;charset=UTF-8"}});
  };
  auto after = throttleAfter_.find(scope[2]);
  // The old value is tested, then lowered: with 2 set, the calls see 2, 1 and 0, so the third is
  // the first one refused. A region without an entry is not limited.
  bool throttle = after != throttleAfter_.end() && after->second-- <= 0;
  // A random number is drawn only when the region limit has not already refused the call and a
  // share is set. The generator has a fixed seed, so the same order of calls gives the same
  // refusals.
  if (throttle || (throttling_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < throttling_)) {
    ++throttled_;
    return send(503, ErrorAnswer("RequestLimitExceeded", "Request limit exceeded."));
  }
  auto found = interfaces_.find(scope[2]);
  if (found != interfaces_.end()) {
    const std::vector<Eni>* enis = &found->second.first;
    std::size_t pageSize = found->second.second;
    std::map<std::string, std::string> form;
    // Values are taken as sent, without percent-decoding; the two numeric fields read below need
    // none.
    for (const std::string& kv : split(r.body, '&')) {
      std::size_t eq = kv.find('=');
      if (eq != std::string::npos) form[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // NextToken is the index of the page's first interface.
    std::size_t from = form.count("NextToken") ? std::stoul(form["NextToken"]) : 0;
    // The client's MaxResults wins over the configured pageSize, and 0 there means everything in
    // one page.
    std::size_t size = form.count("MaxResults") ? std::stoul(form["MaxResults"])
                       : pageSize               ? pageSize
                                                : enis->size();
    // The limits bind only what the client asked for; a configured pageSize of 2 is accepted.
    if (form.count("MaxResults") && (size < 5 || size > 1000))
      return send(400, ErrorAnswer("InvalidParameterValue", "MaxResults must be between 5 and 1000"));
    // With 12 interfaces and MaxResults 5, the pages are 0-5, 5-10 and 10-12 with tokens "5", "10"
    // and none. A token of 20 gives an empty last page, because the start is capped at the end.
    std::size_t to = std::min(enis->size(), from + size);
    std::vector<Eni> page(enis->begin() + static_cast<std::ptrdiff_t>(std::min(from, to)),
                          enis->begin() + static_cast<std::ptrdiff_t>(to));
    return send(200, DescribeAnswer(page, to < enis->size() ? std::to_string(to) : ""));
  }
  auto answer = answers_.find(scope[2]);
  if (answer == answers_.end()) return send(401, ErrorAnswer("OptInRequired", "region not enabled"));
  send(answer->second.first, answer->second.second);
}

FakeImds::FakeImds(std::string region)
    : region_(std::move(region)),
      server_([this](const testing::HttpRequest& r, testing::ResponseWriter& w) { handle(r, w); }) {}

// Replaces the previous role, as only one is held. The values go into the JSON unescaped, so they
// must not contain quotes or backslashes.
void FakeImds::SetRole(const std::string& name, const std::string& accessKeyId, const std::string& secret,
                       const std::string& token) {
  std::lock_guard lk(mu_);
  role_ = name;
  roleJson_ = R"({"Code":"Success","LastUpdated":"2024-05-01T10:00:00Z","Type":"AWS-HMAC","AccessKeyId":")" +
              accessKeyId + R"(","SecretAccessKey":")" + secret + R"(","Token":")" + token +
              R"(","Expiration":"2099-01-01T00:00:00Z"})";
}

// Affects new token requests only; tokens already issued keep working.
void FakeImds::SetTokenStatus(int status) {
  std::lock_guard lk(mu_);
  tokenStatus_ = status;
}

int FakeImds::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void FakeImds::handle(const testing::HttpRequest& r, testing::ResponseWriter& w) {
  std::lock_guard lk(mu_);
  ++requests_;
  if (r.path == "/latest/api/token") {
    // A malformed token request gets 400 whatever status the test has set.
    if (r.method != "PUT" || r.Header("x-aws-ec2-metadata-token-ttl-seconds").empty()) return w.Send(400, "");
    if (tokenStatus_ != 200) return w.Send(tokenStatus_, "");
    // The count of earlier tokens makes each one distinct. Tokens are kept for the object's
    // lifetime and do not expire, whatever TTL was asked for.
    tokens_.push_back("AQAEAFakeImdsToken" + std::to_string(tokens_.size()));
    return w.Send(200, tokens_.back(), {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}});
  }
  // Before the first token is issued the list is empty, so even a request without the header ends
  // in 401.
  bool known = false;
  for (const auto& t : tokens_) known = known || t == r.Header("x-aws-ec2-metadata-token");
  if (!known) return w.Send(401, "");
  if (r.path == "/latest/meta-data/placement/region") return w.Send(200, region_);
  if (r.path == "/latest/meta-data/iam/security-credentials/" && !role_.empty()) return w.Send(200, role_);
  // With no role set, this path would equal the listing path and answer 200 with an empty body;
  // the test on role_ makes it 404.
  if (!role_.empty() && r.path == "/latest/meta-data/iam/security-credentials/" + role_) {
    return w.Send(200, roleJson_);
  }
  w.Send(404, "");
}

// Strings are inserted without XML escaping, so callers must pass text that is already valid
// there.
std::string DescribeAnswer(const std::vector<Eni>& enis, const std::string& nextToken) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<DescribeNetworkInterfacesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">\n"
      "  <requestId>a1b2c3d4-5678-90ab-cdef-EXAMPLE11111</requestId>\n"
      "  <networkInterfaceSet>\n";
  for (const Eni& e : enis) {
    x += "    <item>\n      <networkInterfaceId>" + e.id +
         "</networkInterfaceId>\n"
         "      <subnetId>subnet-0a1b2c3d</subnetId>\n      <vpcId>vpc-0a1b2c3d</vpcId>\n"
         "      <availabilityZone>us-east-1a</availabilityZone>\n";
    if (!e.description.empty())
      x += "      <description>" + e.description + "</description>\n";
    else
      x += "      <description/>\n";
    x += "      <ownerId>123456789012</ownerId>\n      <requesterManaged>false</requesterManaged>\n"
         "      <status>in-use</status>\n      <macAddress>02:1a:2b:3c:4d:5e</macAddress>\n";
    if (!e.primary.empty()) x += "      <privateIpAddress>" + e.primary + "</privateIpAddress>\n";
    x += "      <sourceDestCheck>true</sourceDestCheck>\n      <groupSet>\n        <item>\n"
         "          <groupId>sg-0123abcd</groupId>\n          <groupName>default</groupName>\n"
         "        </item>\n      </groupSet>\n      <attachment>\n"
         "        <attachmentId>eni-attach-0a1b</attachmentId>\n        <deviceIndex>0</deviceIndex>\n"
         "        <status>attached</status>\n      </attachment>\n      <privateIpAddressesSet>\n";
    // The primary address appears both above and here as a set item, so a parser has to tell the
    // two levels apart.
    if (!e.primary.empty())
      x += "        <item>\n          <privateIpAddress>" + e.primary +
           "</privateIpAddress>\n          <primary>true</primary>\n        </item>\n";
    if (!e.secondary.empty())
      x += "        <item>\n          <privateIpAddress>" + e.secondary +
           "</privateIpAddress>\n          <primary>false</primary>\n        </item>\n";
    x += "      </privateIpAddressesSet>\n      <ipv6AddressesSet>\n";
    if (!e.ipv6.empty())
      x += "        <item>\n          <ipv6Address>" + e.ipv6 +
           "</ipv6Address>\n          <isPrimaryIpv6>true</isPrimaryIpv6>\n        </item>\n";
    x += "      </ipv6AddressesSet>\n";
    if (!e.ipv6.empty()) x += "      <ipv6Address>" + e.ipv6 + "</ipv6Address>\n";
    x += "      <interfaceType>interface</interfaceType>\n      <tagSet/>\n    </item>\n";
  }
  x += "  </networkInterfaceSet>\n";
  // The element is left out on the last page, which tells a paging client to stop.
  if (!nextToken.empty()) x += "  <nextToken>" + nextToken + "</nextToken>\n";
  return x + "</DescribeNetworkInterfacesResponse>\n";
}

std::string ErrorAnswer(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error><Code>" + code +
         "</Code><Message>" + message +
         "</Message></Error></Errors><RequestID>ea966190-f9aa-478e-9ede-EXAMPLE" + "</RequestID></Response>";
}

}  // namespace morvia::aws::fake
