/*
 * Lists a region's network interfaces one page per call: it fetches credentials, builds a form
 * body, signs it, posts it and parses the XML answer. Failures come back as errors prefixed with
 * the region, and throttling gets its own code so that a caller can tell it from the rest. The
 * client keeps no paging state; the caller passes each page's nextToken back in until it is empty.
 */
#include "aws/ec2_client.h"

#include <pugixml.hpp>

#include "lib/net/http/http_client.h"

namespace morvia::aws {

using result::Error;
using result::Result;

namespace {

constexpr const char* kApiVersion = "2016-11-15";

// Child elements by local name: EC2 answers carry a default namespace.
pugi::xml_node child(pugi::xml_node n, std::string_view name) {
  for (pugi::xml_node c : n.children()) {
    // Drops a namespace prefix, so "ns:item" and "item" both match "item".
    std::string_view full = c.name();
    std::size_t colon = full.find(':');
    if ((colon == std::string_view::npos ? full : full.substr(colon + 1)) == name) return c;
  }
  // A null node is harmless in pugixml: its children are empty and its text is "", so lookups can
  // be chained without checks.
  return {};
}

std::string childText(pugi::xml_node n, std::string_view name) { return child(n, name).text().as_string(); }

// Cuts scheme and path from a URL but keeps the port, since this text becomes the signed Host
// header: "http", host:8080 and "/x" give host:8080.
std::string authority(const std::string& url) {
  std::size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::size_t end = url.find('/', start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

bool ValidRegion(const std::string& region) {
  if (region.empty() || region.size() > 64) return false;
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Result<InterfacePage> ParseDescribeNetworkInterfaces(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return Error{"answer is not XML"};
  pugi::xml_node root = doc.document_element();
  // A substring match, so a prefixed root element is accepted too.
  if (std::string_view(root.name()).find("DescribeNetworkInterfacesResponse") == std::string_view::npos) {
    return Error{"unexpected answer " + std::string(root.name()).substr(0, 64)};
  }
  InterfacePage out;
  // A missing or empty set yields a page without interfaces, not an error; absent fields become
  // empty strings.
  for (pugi::xml_node item : child(root, "networkInterfaceSet").children()) {
    out.interfaces.push_back({childText(item, "networkInterfaceId"), childText(item, "description"),
                              childText(item, "privateIpAddress"), childText(item, "ipv6Address")});
  }
  out.nextToken = childText(root, "nextToken");
  return out;
}

std::string ParseEc2Error(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return {};
  pugi::xml_node error = child(child(doc.document_element(), "Errors"), "Error");
  if (!error) return {};
  return childText(error, "Code") + ": " + childText(error, "Message").substr(0, 256);
}

Ec2Client::Ec2Client(std::string region, std::string endpoint, std::string caFile,
                     std::shared_ptr<CredentialSource> credentials)
    : region_(std::move(region)),
      endpoint_(std::move(endpoint)),
      caFile_(std::move(caFile)),
      credentials_(std::move(credentials)) {
  // For example, cn-north-1 gets a host ending in .amazonaws.com.cn, us-east-1 one ending in
  // .amazonaws.com.
  if (endpoint_.empty()) {
    endpoint_ =
        "https://ec2." + region_ + (region_.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com");
  }
  while (endpoint_.size() > 8 && endpoint_.back() == '/') endpoint_.pop_back();
}

Result<InterfacePage> Ec2Client::DescribeNetworkInterfaces(const std::string& nextToken) const {
  // Asked for each page, so a long listing picks up renewed credentials midway.
  auto creds = credentials_->Get();
  if (!creds) return Error{"ec2 " + region_ + ": " + creds.error().message};

  SignableRequest sr;
  sr.host = authority(endpoint_);
  sr.body = "Action=DescribeNetworkInterfaces";
  // Encoded because a raw '+', '&' or '=' in the token would change the form body.
  if (!nextToken.empty()) sr.body += "&NextToken=" + http::UrlEncode(nextToken);
  sr.body += std::string("&Version=") + kApiVersion;
  sr.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  // Must come after body and headers are final, as the signature covers both.
  SignV4(sr, *creds, region_, "ec2", std::chrono::system_clock::now());

  http::Request req;
  req.method = "POST";
  req.url = endpoint_ + "/";
  req.body = sr.body;
  req.caFile = caFile_;
  req.timeout = std::chrono::seconds(60);
  req.headers = sr.headers;  // Host included: what was signed is what is sent
  auto got = http::Do(req);
  if (!got) return Error{"ec2 " + region_ + ": " + got.error().message};
  if (got->status != 200) {
    std::string why = ParseEc2Error(got->body);
    // The colon ends the code, so a longer code that merely starts the same does not count as
    // throttled.
    bool throttled = why.starts_with("RequestLimitExceeded:") || why.starts_with("Throttling:");
    return Error{"ec2 " + region_ + ": status " + std::to_string(got->status) + (why.empty() ? "" : " " + why),
                 throttled ? kThrottled : 0};
  }
  auto parsed = ParseDescribeNetworkInterfaces(got->body);
  if (!parsed) return Error{"ec2 " + region_ + ": " + parsed.error().message};
  return parsed;
}

}  // namespace morvia::aws
