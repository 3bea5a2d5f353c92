// Secrets that processes carry on their command lines (passwords, tokens,
// keys, credentials in URLs) are masked before a command line leaves the
// host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvia::tagutil {

inline constexpr std::string_view kRedacted = "***";

// Whether an option or variable name evidently names a secret
// ("password", "db_passwd", "api-key", "X-Auth-Token", "aws_secret_access_key").
bool SecretName(std::string_view name);

// Masks in place: the value of NAME=VALUE (any leading dashes) and of a
// header-like NAME: VALUE when NAME names a secret; the argument after a
// flag that names a secret and carries no value of its own; the password of
// "scheme://user:password@host" anywhere in an argument.
void RedactSecrets(std::vector<std::string>& args);

}  // namespace morvia::tagutil
