// Files in places another local user might reach: no symlink is followed at
// the last component, directories must be ours, and new files never take
// over something that is already there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/util/fd/unique_fd.h"
#include "lib/util/result/result.h"

namespace morvia::safefile {

// Opens the directory at path, creating it (mode 0700) when missing, without
// following a symlink there. Refuses a directory owned by another user and
// takes group and other permissions away from ours.
result::Result<fd::UniqueFd> OpenPrivateDir(const std::string& path);

// openat(dir, name) with O_NOFOLLOW and O_CLOEXEC added to flags.
result::Result<fd::UniqueFd> OpenAt(int dir, const std::string& name, int flags, mode_t mode);

// Moves name to name.1, name.1 to name.2 and so on inside dir; what was
// name.<keep> is dropped. Links are renamed, never followed.
void Rotate(int dir, const std::string& name, int keep);

// Deletes all but the `keep` newest (by modification time) entries of dir
// whose names start with prefix and end with suffix, or with suffix and a
// rotation number.
void PruneOldest(int dir, std::string_view prefix, std::string_view suffix, std::size_t keep);

// Creates the file at path (O_EXCL, 0600) in its private folder (see
// OpenPrivateDir), after moving an earlier one of the same name to
// "<name>.1" and so on (unless rotateSame is false: then an existing one
// makes it fail with EEXIST), and deleting all but the `keep` newest files
// that share the name's part up to its first "-" and its extension.
result::Result<fd::UniqueFd> CreateRotated(const std::string& path, int keep, bool rotateSame = true);

// Reads at most limit bytes of the regular file at path, not following a
// symlink at its last component. With ownOnly the file must belong to us
// and have no other name (hard link).
result::Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit, bool ownOnly = false);

// Reads at most limit bytes from fd.
result::Result<std::string> ReadUpTo(int fd, std::size_t limit, const std::string& what);

// Replaces the file at path with text: written to "<path>.tmp" (created
// afresh, never through a link) and renamed over path, so readers see the
// old or the new content, never half of it.
result::Status WriteAside(const std::string& path, std::string_view text, mode_t mode);

}  // namespace morvia::safefile
