// Splits a Kubernetes list answer ({"kind":..,"metadata":{..},"items":[..]})
// into its items as the bytes arrive, so that a page costs the memory of
// one object at a time, not of the whole page.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace morvia::k8s {

class ListStream {
 public:
  // `onItem` gets the text of each item; false ends the stream.
  ListStream(std::size_t maxObjectBytes, std::function<bool(std::string_view)> onItem);

  // False when the text is not a list object, an item is larger than the
  // bound, or `onItem` asked to stop; Error() says which.
  bool Feed(std::string_view data);
  // The top-level object was closed.
  bool Complete() const { return complete_; }
  // The text of the list's metadata object (empty if none came).
  const std::string& Metadata() const { return metadata_; }
  const std::string& Error() const { return error_; }

 private:
  bool fail(std::string why);

  std::size_t maxObjectBytes_;
  std::function<bool(std::string_view)> onItem_;
  int depth_ = 0;
  bool inString_ = false, escape_ = false;
  bool expectKey_ = false, readingKey_ = false;
  std::string key_;
  bool inItems_ = false, inItem_ = false, inMetadata_ = false;
  std::string item_, metadata_;
  bool complete_ = false;
  std::string error_;
};

}  // namespace morvia::k8s
