/*
 * Builds the result by letting walk_template split the template, appending each literal run and,
 * for each placeholder, its argument.
 */
#include "text/format.h"

namespace lumora::text {

std::string format_template_list(std::string_view tmpl,
                                 std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  const std::string_view* argv = args.begin();
  walk_template(
      tmpl, args.size(), [&](std::string_view piece) { out.append(piece); },
      [&](std::size_t index) { out.append(argv[index]); });
  return out;
}

}  // namespace lumora::text
