// The reason phrase of an HTTP status code, for whatever writes a status line.
#pragma once

#include <string_view>

namespace morvia::httpd {

// The registered phrase of the codes this project answers with; other codes
// get the name of their class, which HTTP/1.1 clients accept (they read the code).
std::string_view ReasonPhrase(int status);

}  // namespace morvia::httpd
