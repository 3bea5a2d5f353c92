/*
 * Walks Java arguments once: "java -cp lib Main" yields "Main", because the value after the option
 * is skipped and the next plain argument is taken.
 */
#include "util/tagutil/language.h"

namespace morvia::tagutil {

std::string JavaName(const std::vector<std::string>& args) {
  std::string name = "java";
  bool classPath = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') {
      if (a.find(".jar") != std::string::npos) {
        name = a;
      } else if (classPath) {
        name = a;
        classPath = false;
      }
      continue;
    }
    // A lone "-" does not throw here, since compare accepts a start equal to the size.
    if (a.compare(1, 2, "cp") == 0 || a.compare(1, 9, "classpath") == 0) {
      classPath = true;
      ++i;  // the class path itself
    }
  }
  return name;
}

}  // namespace morvia::tagutil
