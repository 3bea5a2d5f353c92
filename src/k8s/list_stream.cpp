/*
 * Walks the text one character at a time and buffers only the current item and the list's
 * metadata. The parser state lives in members, so a chunk may end anywhere, even inside a string
 * or after a backslash. Depth gives a bracket its meaning: 1 is inside the list object, 2 inside
 * its items array or metadata, 3 inside an item. Feed also returns true for text that is merely
 * cut short, so a caller must check Complete once the input ends.
 */
#include "k8s/list_stream.h"

namespace morvia::k8s {

ListStream::ListStream(std::size_t maxObjectBytes, std::function<bool(std::string_view)> onItem)
    : maxObjectBytes_(maxObjectBytes), onItem_(std::move(onItem)) {}

// The first error sticks, and Feed refuses further data after it.
bool ListStream::fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
  return false;
}

bool ListStream::Feed(std::string_view data) {
  if (!error_.empty()) return false;
  for (char c : data) {
    bool capturing = inItem_ || inMetadata_;
    std::string& into = inItem_ ? item_ : metadata_;
    if (inString_) {
      if (capturing) into += c;
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
        readingKey_ = false;
      } else if (readingKey_ && key_.size() < 64) {
        key_ += c;
      }
    } else if (complete_) {
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return fail("text after the list");
      continue;
    } else {
      switch (c) {
        case ' ': case '\n': case '\r': case '\t':
          break;
        case '"':
          inString_ = true;
          // Only a string in key position sets key_, so in "kind":"items" the value cannot pass
          // for the items key.
          if (depth_ == 1 && expectKey_) {
            readingKey_ = true;
            key_.clear();
          } else if (capturing) {
            into += c;
          }
          break;
        case '{':
        case '[':
          if (depth_ == 0) {
            if (c != '{') return fail("not a list");
            expectKey_ = true;
          } else if (depth_ == 1) {
            if (key_ == "items" && c == '[') inItems_ = true;
            if (key_ == "metadata" && c == '{') {
              inMetadata_ = true;
              metadata_ = "{";
            }
          } else if (depth_ == 2 && inItems_) {
            inItem_ = true;
            item_.assign(1, c);
          } else if (capturing) {
            into += c;
          }
          ++depth_;
          break;
        case '}':
        case ']':
          if (depth_ == 0) return fail("not a list");
          --depth_;
          if (capturing) into += c;
          if (depth_ == 2 && inItem_) {
            inItem_ = false;
            // The view points into item_, which is cleared next, so onItem must copy what it
            // keeps.
            if (!onItem_(item_)) return fail("stopped");
            item_.clear();
          } else if (depth_ == 1) {
            inItems_ = inMetadata_ = false;
          } else if (depth_ == 0) {
            complete_ = true;
          }
          break;
        case ':':
          if (depth_ == 1) expectKey_ = false;
          else if (capturing) into += c;
          break;
        case ',':
          if (depth_ == 1) expectKey_ = true;
          else if (capturing) into += c;
          break;
        default:
          if (depth_ == 0) return fail("not a list");
          if (capturing) into += c;
      }
    }
    // Tested per character, so an oversized object stops the stream while it is still arriving.
    if (item_.size() > maxObjectBytes_ || metadata_.size() > maxObjectBytes_) {
      return fail("object over " + std::to_string(maxObjectBytes_) + " bytes");
    }
  }
  return true;
}

}  // namespace morvia::k8s
