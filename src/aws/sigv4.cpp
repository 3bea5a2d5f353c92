/*
 * Signs a request with AWS Signature Version 4. SignV4 sets the host, date and token headers, has
 * CanonicalRequest render the request as normalized text, hashes that into a string to sign, and
 * signs it with a key derived by chained HMACs. The service repeats the computation, so the signed
 * headers, query and body must not change between signing and sending.
 */
#include "aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

namespace morvia::aws {

namespace {

// Lowercase digits, high nibble first: byte 0xAF becomes "af". The signature scheme requires
// lowercase.
std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(digest, sizeof digest);
}

// Returns the 32 raw bytes, not hex, because each result serves as the key of the next step. The
// explicit length keeps zero bytes inside the string.
std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Trimmed, with inner runs of blanks folded to one.
std::string canonicalValue(const std::string& v) {
  std::string out;
  // Marks a pending space, written only once another character follows, which drops trailing
  // blanks; leading ones never set it. "  a   b " becomes "a b".
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// The map gives the order by lowercase name that the scheme demands. Repeated headers merge into
// one entry, values joined by commas in request order.
std::map<std::string, std::string> canonicalHeaders(const SignableRequest& r) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : r.headers) {
    std::string name = lower(k);
    std::string value = canonicalValue(v);
    auto [it, fresh] = out.emplace(name, value);
    if (!fresh) it->second += "," + value;
  }
  return out;
}

// Sorts the parameters by name, then value, and gives a bare name an empty value: "b=2&a" becomes
// "a=&b=2". Nothing is encoded here, so the input must be encoded already.
std::string canonicalQuery(const std::string& query) {
  if (query.empty()) return {};
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t pos = 0;
  // After the last part pos is size + 1, which ends the loop; a trailing '&' adds one empty part,
  // skipped below.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string part = query.substr(pos, amp - pos);
    std::size_t eq = part.find('=');
    if (!part.empty())
      params.emplace_back(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
    pos = amp + 1;
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out.append(k).append("=").append(v);
  }
  return out;
}

std::string signedHeaderList(const std::map<std::string, std::string>& headers) {
  std::string out;
  for (const auto& [k, v] : headers) {
    if (!out.empty()) out += ';';
    out += k;
  }
  return out;
}

}  // namespace

std::string CanonicalRequest(const SignableRequest& r) {
  auto headers = canonicalHeaders(r);
  std::string out = r.method + "\n" + (r.path.empty() ? "/" : r.path) + "\n" + canonicalQuery(r.query) + "\n";
  // Appended piece by piece: g++ 12 at -O3 takes "\n" + std::string for an
  // overlapping copy (a false -Wrestrict).
  for (const auto& [k, v] : headers) out.append(k).append(":").append(v).append("\n");
  // Each header line ends in its own newline, so this one makes the blank line that closes the
  // header block.
  out.append("\n").append(signedHeaderList(headers)).append("\n").append(sha256Hex(r.body));
  return out;
}

void SignV4(SignableRequest& r, const Credentials& c, const std::string& region, const std::string& service,
            std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Eight date digits, T, six time digits and Z make 16 characters, plus the terminator.
  char stamp[17];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string amzDate = stamp;
  std::string date = amzDate.substr(0, 8);

  // Removes earlier copies whatever their case, so signing a request again neither duplicates
  // these headers nor signs the old Authorization. The name passed in must be lowercase.
  auto drop = [&](const char* name) {
    std::erase_if(r.headers, [&](const auto& h) { return lower(h.first) == name; });
  };
  drop("authorization");
  drop("x-amz-date");
  drop("x-amz-security-token");
  drop("host");
  r.headers.emplace_back("Host", r.host);
  r.headers.emplace_back("X-Amz-Date", amzDate);
  // Added before the canonical request is built, so the token is covered by the signature.
  if (!c.sessionToken.empty()) r.headers.emplace_back("X-Amz-Security-Token", c.sessionToken);

  std::string scope = date + "/" + region + "/" + service + "/aws4_request";
  std::string toSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + sha256Hex(CanonicalRequest(r));
  // The steps must follow the scope's order: date, region, service, terminator. The key is thus
  // valid for that day, region and service alone.
  std::string key = hmac("AWS4" + c.secretAccessKey, date);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  std::string sig = hmac(key, toSign);
  // The headers are unchanged since they were hashed, so this list matches; Authorization is added
  // afterwards and is not part of it.
  std::string signedHeaders = signedHeaderList(canonicalHeaders(r));
  r.headers.emplace_back(
      "Authorization",
      "AWS4-HMAC-SHA256 Credential=" + c.accessKeyId + "/" + scope + ", SignedHeaders=" + signedHeaders +
          ", Signature=" + hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()));
}

}  // namespace morvia::aws
