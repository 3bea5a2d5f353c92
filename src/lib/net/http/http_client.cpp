/*
 * Performs blocking HTTP requests with libcurl, using a new easy handle for each call. Do and
 * Stream both go through perform, which sets the options from the Request and waits for the
 * transfer to end. Meanwhile libcurl calls writeBody with received data and progress at intervals,
 * and both record their outcome in a Transfer on perform's stack. Its flags let perform tell a
 * stop by the caller or an oversized body from a network failure. UrlEncode is independent of the
 * transfers.
 */
#include "lib/net/http/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace morvia::http {

using result::Error;
using result::Result;

namespace {

// libcurl's global setup has to happen before the first handle is made; call_once makes concurrent
// first requests wait for it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared by perform and the callbacks for one transfer. The function pointers are borrowed
// from the caller, and null means not supplied.
struct Transfer {
  CURL* curl = nullptr;
  const std::function<bool(std::string_view)>* onData = nullptr;
  const std::function<bool()>* keepGoing = nullptr;
  std::size_t maxBody = 0;
  Response response;
  bool tooLarge = false;
  bool stopped = false;  // ended on purpose by the caller
};

bool successStatus(long status) { return status >= 200 && status < 300; }

// Runs once per received chunk; returning anything but the chunk's length makes libcurl end the
// transfer. Only bodies with a 2xx status go to onData. Others are collected in the response even
// when streaming, so the caller can read an error text.
size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->keepGoing && !(*t->keepGoing)()) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (t->onData && successStatus(status)) {
    if (!(*t->onData)(std::string_view(data, len))) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  // Tested before appending, so the body never exceeds the limit: with 900 bytes held and a limit
  // of 1000, a chunk of 100 fits and one of 200 is refused. With gzip the decoded bytes count.
  // Data given to onData is not limited here.
  if (t->response.body.size() + len > t->maxBody) {
    t->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->response.body.append(data, len);
  return len;
}

// libcurl also calls this while no data arrives, so keepGoing can end a silent connection. A
// nonzero result aborts the transfer.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->keepGoing && !(*t->keepGoing)()) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

Result<Response> perform(const Request& req, const std::function<bool(std::string_view)>* onData,
                         const std::function<bool()>* keepGoing) {
  globalInit();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Error{"http: cannot create a transfer"};
  CURL* c = curl.get();

  Transfer t;
  t.curl = c;
  t.onData = onData;
  t.keepGoing = keepGoing;
  t.maxBody = req.maxBody;

  // libcurl does not copy this list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : req.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return Error{"http: out of memory"};
    (void)headers.release();
    // Appending to a list returns the same head, so the old pointer is released first; otherwise
    // reset would free the list it is about to own.
    headers.reset(next);
  }
  // curl adds "Expect: 100-continue" to larger bodies; our peers answer at once.
  curl_slist* next = curl_slist_append(headers.get(), "Expect:");
  if (!next) return Error{"http: out of memory"};
  (void)headers.release();
  headers.reset(next);

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed; the 3xx response goes back to the caller.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
  // The star matches every host, so proxy settings from the environment are ignored.
  if (req.noProxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  // Limits the whole transfer, including a long stream; 0 means no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "morvia-vozi");
  if (req.acceptGzip) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (keepGoing) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default, so without this keepGoing would be asked only when data
    // arrives.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // The explicit size lets a body contain zero bytes. The body is not copied, so req must stay
    // unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
    // Replaces only the method word; the body is still sent as for POST.
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  // Checked before rc, because the refused write also fails the transfer and its general error
  // would hide the reason.
  if (t.tooLarge) return Error{"http: response body over " + std::to_string(req.maxBody) + " bytes"};
  // A stop by the caller also leaves an error in rc but counts as success. So does any HTTP
  // status, such as 404.
  if (rc != CURLE_OK && !t.stopped) {
    // curl's texts name the host and the failure, never our headers.
    return Error{std::string("http: ") + curl_easy_strerror(rc), static_cast<int>(rc)};
  }
  return std::move(t.response);
}

}  // namespace

Result<Response> Do(const Request& request) { return perform(request, nullptr, nullptr); }

Result<Response> Stream(const Request& request, const std::function<bool(std::string_view)>& onData,
                        const std::function<bool()>& keepGoing) {
  // An empty keepGoing becomes null, since calling an empty std::function throws.
  return perform(request, &onData, keepGoing ? &keepGoing : nullptr);
}

// Encodes byte by byte, so "a b/c" becomes "a%20b%2Fc". Slashes are encoded too, so it suits a
// single path segment or query value, not a whole URL.
std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps bytes from 0x80 up positive, as the table index below requires.
  for (unsigned char ch : text) {
    bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                      ch == '-' || ch == '_' || ch == '.' || ch == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

}  // namespace morvia::http
