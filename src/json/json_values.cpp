// JsonDocument's sub-documents, lists, getters with a default, element
// getters and handle-level operations.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/document_support.h"
#include "json/json_document.h"
#include "text/gbk.h"
#include "text/number.h"
#include "text/split.h"

namespace lumora::json {

using namespace detail;

// ---------------------------------------------------------------------------
// Sub-documents

JsonDocument JsonDocument::copy_value(JsonValue value, RootKind kind) const {
  // A null value skips the copy step and returns an empty document of the requested kind. Whether
  // the text round trip succeeded is not reported here; use copy_value_into when that matters.
  JsonDocument copy(kind);
  if (value) copy_value_into(value, copy);
  return copy;
}

bool JsonDocument::copy_value_into(JsonValue value, JsonDocument& target) const {
  // Through text, so the copy shares nothing with this document.
  if (!value) return false;
  // The value is written with the flags for 0 and read back with this document's own parse flags.
  // The target therefore gets a fresh tree in its own engine document.
  std::string text = write_value(value, write_flags_for(0));
  return target.parse_utf8_into_state(text.data(), text.size(), state_.flags);
}

JsonDocument JsonDocument::CopyAt(std::string_view path, RootKind kind, JsonValue base) const {
  return copy_value(resolve(path, base, false), kind);
}

bool JsonDocument::CopyInto(std::string_view path, JsonDocument& target, JsonValue base) const {
  return copy_value_into(resolve(path, base, false), target);
}

JsonDocument JsonDocument::ViewAt(std::string_view path, RootKind kind, JsonValue base) const {
  // The view is attached to this document's engine document instead of a copy. Edits made through
  // it change the same tree that this document reads.
  JsonDocument view(Unset{}, kind);
  view.Attach(state_.document, resolve(path, base, false), state_.flags, JsonOwnership::View);
  return view;
}

JsonDocument JsonDocument::MemberView(std::string_view key, RootKind kind, JsonValue base) const {
  JsonDocument view(Unset{}, kind);
  // The key is looked up as one member name, not split as a path. ObjectMember converts it to
  // UTF-8 first.
  view.Attach(state_.document, ObjectMember(base_or_root(base), key), state_.flags,
              JsonOwnership::View);
  return view;
}

bool JsonDocument::MergeAt(const JsonDocument& other, std::string_view path, JsonValue base) {
  // Both sides must have the same value type. For example, two nulls, or a missing target with a
  // missing source, both compare as none and return true with nothing changed.
  JsonValue target = resolve(path, base, false);
  JsonValue source = other.state_.root;
  if (ValueType(target) != ValueType(source)) return false;
  // Equal scalar types count as a successful merge even though nothing is written.
  if (!yyjson_mut_is_ctn(target) || !state_.document) return true;  // other types: unchanged
  if (other.state_.document != state_.document) {
    // Separate engine documents cannot feed each other, so the source is read directly.
    merge_into(target, source);
    return true;
  }
  // The other shares this engine document (a view, or this very one): merge
  // from a snapshot so that appending never feeds the loop that reads.
  yyjson_mut_doc* scratch = yyjson_mut_doc_new(nullptr);
  if (!scratch) return false;
  // The scratch document can be freed afterwards because merge_into deep-copies every leaf and
  // copies every key into this document. Nothing keeps pointing into scratch.
  JsonValue snapshot = deep_copy(scratch, source);
  if (snapshot) merge_into(target, snapshot);
  yyjson_mut_doc_free(scratch);
  // Reaching here means the source is a container, so a null snapshot can only mean the deep copy
  // failed.
  return snapshot != nullptr;
}

// An explicit stack of (to, from) pairs replaces recursion, so very deep source trees cannot
// exhaust the call stack. Arrays are concatenated. Object members are merged by key.
void JsonDocument::merge_into(JsonValue target, JsonValue source) {
  yyjson_mut_doc* doc = state_.document;
  // Raw values and anything unknown arrive as null; the rest as a deep copy.
  auto copy_of = [doc](JsonValue value) {
    return yyjson_mut_is_raw(value) ? yyjson_mut_null(doc) : deep_copy(doc, value);
  };
  std::vector<std::pair<JsonValue, JsonValue>> pending{{target, source}};  // (to, from)
  while (!pending.empty()) {
    auto [to, from] = pending.back();
    pending.pop_back();
    // Arrays are appended rather than matched by index. For example, [1,2] merged with [3] gives
    // [1,2,3].
    if (yyjson_mut_is_arr(to) && yyjson_mut_is_arr(from)) {
      yyjson_mut_arr_iter iter = yyjson_mut_arr_iter_with(from);
      while (JsonValue item = yyjson_mut_arr_iter_next(&iter)) {
        JsonValue copy = copy_of(item);
        if (copy) yyjson_mut_arr_append(to, copy);
      }
      continue;
    }
    // Only object pairs are merged member by member; any other pairing is skipped.
    if (!yyjson_mut_is_obj(to) || !yyjson_mut_is_obj(from)) continue;
    yyjson_mut_obj_iter iter = yyjson_mut_obj_iter_with(from);
    while (JsonValue key = yyjson_mut_obj_iter_next(&iter)) {
      JsonValue item = yyjson_mut_obj_iter_get_val(key);
      JsonValue existing =
          yyjson_mut_obj_getn(to, yyjson_mut_get_str(key), yyjson_mut_get_len(key));
      // A member that is a container of the same type on both sides is merged level by level. For
      // example, {"a":{"x":1}} merged with {"a":{"y":2}} gives {"a":{"x":1,"y":2}}.
      if (existing && yyjson_mut_is_ctn(item) &&
          yyjson_mut_get_type(existing) == yyjson_mut_get_type(item)) {
        pending.emplace_back(existing, item);
        continue;
      }
      JsonValue copy = copy_of(item);
      if (!copy) continue;
      // A scalar, or a container of a different type, overwrites the existing member in place.
      // Handles already held to that member keep pointing at it.
      if (existing) {
        assign_value(existing, copy);
      } else {
        // The key string belongs to the source document, so it is copied into this document before
        // being added.
        JsonValue key_copy =
            yyjson_mut_strncpy(doc, yyjson_mut_get_str(key), yyjson_mut_get_len(key));
        if (key_copy) yyjson_mut_obj_add(to, key_copy, copy);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Lists

namespace {

template <typename T>
long read_list(JsonValue array, std::vector<T>& out) {
  // The output is emptied before the type check, so a failed read leaves an empty vector and
  // returns -1.
  out.clear();
  if (!yyjson_mut_is_arr(array)) return -1;
  out.reserve(yyjson_mut_arr_size(array));
  JsonDocument::ForEachItem(
      array, [&](std::size_t, JsonValue item) { out.push_back(JsonDocument::ValueAs<T>(item)); });
  return static_cast<long>(out.size());
}

}  // namespace

long JsonDocument::ReadTextList(std::string_view path, std::vector<std::string>& out,
                                JsonValue base) const {
  return read_list(resolve(path, base, false), out);
}
long JsonDocument::ReadIntList(std::string_view path, std::vector<std::int32_t>& out,
                               JsonValue base) const {
  return read_list(resolve(path, base, false), out);
}
long JsonDocument::ReadInt64List(std::string_view path, std::vector<std::int64_t>& out,
                                 JsonValue base) const {
  return read_list(resolve(path, base, false), out);
}
long JsonDocument::ReadNumberList(std::string_view path, std::vector<double>& out,
                                  JsonValue base) const {
  return read_list(resolve(path, base, false), out);
}

JsonValue JsonDocument::fill_target(bool clear_document, std::string_view path, JsonValue base) {
  // Only documents whose root kind is array can be filled.
  if (kind_ != RootKind::array) return nullptr;
  // A fresh document returns the old one's memory, but would leave a given
  // base dangling; a view's value is only ever emptied in place.
  if (clear_document && !base && state_.ownership != JsonOwnership::View) {
    // Without a base, a non-view document with clear_document set drops its whole engine document.
    if (!Clear()) return nullptr;
  } else if (!yyjson_mut_set_arr(state_.root)) {
    return nullptr;
  }
  return array_at(path, base);
}

template <typename T>
long JsonDocument::fill_list(std::span<const T> items, std::string_view path, JsonValue base) {
  JsonValue array = fill_target(true, path, base);
  if (!array) return -1;
  for (const T& item : items) {
    JsonValue value = make_value(item);
    // On failure the result is -1, but items appended before the failure stay in the array.
    if (!value || !yyjson_mut_arr_append(array, value)) return -1;
  }
  // The result is the array's final size, which equals items.size() after a successful fill.
  return static_cast<long>(yyjson_mut_arr_size(array));
}

long JsonDocument::FillTexts(std::span<const std::string> items, std::string_view path,
                             JsonValue base) {
  return fill_list(items, path, base);
}
long JsonDocument::FillInts(std::span<const std::int32_t> items, std::string_view path,
                            JsonValue base) {
  return fill_list(items, path, base);
}
long JsonDocument::FillInts(std::span<const std::int64_t> items, std::string_view path,
                            JsonValue base) {
  return fill_list(items, path, base);
}
long JsonDocument::FillNumbers(std::span<const double> items, std::string_view path,
                               JsonValue base) {
  return fill_list(items, path, base);
}

long JsonDocument::FillSplit(std::string_view text, std::string_view separator, int element_type,
                             std::string_view path, JsonValue base) {
  JsonValue array = fill_target(false, path, base);
  if (!array) return -1;
  // The program's one separator split: GBK-aware, a trailing empty piece
  // dropped, an empty text giving no pieces.
  for (const std::string& piece :
       text::split_by_separator(text, separator.empty() ? "," : separator)) {
    JsonValue value = nullptr;
    // element_type 5 or 6 parses each piece with strtod, so "abc" becomes 0. Type 3 or 4 reads a
    // leading 64-bit integer. Any other type stores the piece as text.
    if (element_type == 5 || element_type == 6) {
      value = make_value(std::strtod(piece.c_str(), nullptr));
    } else if (element_type == 3 || element_type == 4) {
      value = make_value(text::read_leading_int64(piece));
    } else {
      value = make_value(std::string_view(piece));
    }
    if (!value || !yyjson_mut_arr_append(array, value)) return -1;
  }
  return static_cast<long>(yyjson_mut_arr_size(array));
}

// ---------------------------------------------------------------------------
// Getters with a default, element getters

template <typename T>
T JsonDocument::get_or(std::string_view path, const T& fallback, JsonValue base) {
  // A missing value, or one of the wrong kind, is replaced at the path by the fallback, and the
  // fallback is returned. For example, with {"n":"5"}, GetIntOr("n", 7) writes 7 to "n" and
  // returns 7.
  JsonValue value = resolve(path, base, false);
  bool of_kind = false;
  if constexpr (std::is_same_v<T, std::string>) {
    of_kind = yyjson_mut_is_str(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    of_kind = yyjson_mut_is_bool(value);
  } else if constexpr (std::is_same_v<T, double>) {
    of_kind = yyjson_mut_is_num(value);  // an integer is a number too
  } else {
    // Integer getters accept only integer values, so a real such as 3.0 counts as missing and gets
    // overwritten.
    of_kind = yyjson_mut_is_int(value);
  }
  if (of_kind) return ValueAs<T>(value);
  if constexpr (std::is_same_v<T, std::string>) {
    // Text fallbacks go through SetText so their encoding is handled the same way as other text
    // writes.
    SetText(path, fallback, base);
  } else {
    SetValueAt(path, make_value(fallback), base);
  }
  return fallback;
}

std::string JsonDocument::GetTextOr(std::string_view path, std::string_view fallback,
                                    JsonValue base) {
  return get_or(path, std::string(fallback), base);
}
std::int32_t JsonDocument::GetIntOr(std::string_view path, std::int32_t fallback, JsonValue base) {
  return get_or(path, fallback, base);
}
std::int64_t JsonDocument::GetInt64Or(std::string_view path, std::int64_t fallback,
                                      JsonValue base) {
  return get_or(path, fallback, base);
}
double JsonDocument::GetNumberOr(std::string_view path, double fallback, JsonValue base) {
  return get_or(path, fallback, base);
}
bool JsonDocument::GetBoolOr(std::string_view path, bool fallback, JsonValue base) {
  return get_or(path, fallback, base);
}

JsonValue JsonDocument::element_at(std::size_t index, std::string_view path, JsonValue base) const {
  // Read as the path path + "/" + index, so an object member named by the
  // digits is found as well as an array element.
  JsonValue container = resolve(path, base, false);
  if (!container) return nullptr;
  // Twenty-four bytes hold the largest 64-bit decimal, which has twenty digits, so to_chars cannot
  // run out of room here.
  char digits[24];
  auto written = std::to_chars(digits, digits + sizeof(digits), index);
  // The index string is resolved relative to the container that was already found, not from the
  // root.
  return resolve_utf8(std::string_view(digits, static_cast<size_t>(written.ptr - digits)),
                      container, false);
}

std::int32_t JsonDocument::ElementInt(std::size_t index, std::string_view path,
                                      JsonValue base) const {
  return ValueAs<std::int32_t>(element_at(index, path, base));
}
std::int64_t JsonDocument::ElementInt64(std::size_t index, std::string_view path,
                                        JsonValue base) const {
  return ValueAs<std::int64_t>(element_at(index, path, base));
}
float JsonDocument::ElementFloat(std::size_t index, std::string_view path, JsonValue base) const {
  return ValueAs<float>(element_at(index, path, base));
}
double JsonDocument::ElementNumber(std::size_t index, std::string_view path, JsonValue base) const {
  return ValueAs<double>(element_at(index, path, base));
}
bool JsonDocument::ElementBool(std::size_t index, std::string_view path, JsonValue base) const {
  return ValueAs<bool>(element_at(index, path, base));
}
std::string JsonDocument::ElementText(std::size_t index, std::string_view path,
                                      JsonValue base) const {
  return ValueAs<std::string>(element_at(index, path, base));
}
std::string JsonDocument::ElementJson(std::size_t index, std::string_view path,
                                      JsonValue base) const {
  return written(element_at(index, path, base));
}
JsonDocument JsonDocument::ElementCopy(std::size_t index, std::string_view path, RootKind kind,
                                       JsonValue base) const {
  return copy_value(element_at(index, path, base), kind);
}
bool JsonDocument::ElementCopyInto(std::size_t index, std::string_view path, JsonDocument& target,
                                   JsonValue base) const {
  return copy_value_into(element_at(index, path, base), target);
}

// ---------------------------------------------------------------------------
// Handle level

JsonValueType JsonDocument::ValueType(JsonValue value) {
  // The engine's type tag is cast directly to JsonValueType, and a null handle maps to none.
  return value ? static_cast<JsonValueType>(yyjson_mut_get_type(value)) : JsonValueType::none;
}

NumberKind JsonDocument::ValueNumberKind(JsonValue value) {
  if (!yyjson_mut_is_num(value)) return NumberKind::not_number;
  // The engine's subtype decides the result. A number stored as 3.0 reports real even though it is
  // integral.
  return yyjson_mut_is_real(value) ? NumberKind::real : NumberKind::integer;
}

std::size_t JsonDocument::ValueSize(JsonValue value) {
  if (yyjson_mut_is_obj(value)) return yyjson_mut_obj_size(value);
  if (yyjson_mut_is_arr(value)) return yyjson_mut_arr_size(value);
  // Scalars, strings and null handles all report size 0.
  return 0;
}

bool JsonDocument::ValueEqualsText(JsonValue value, std::string_view text) {
  if (!yyjson_mut_is_str(value)) return false;
  std::string scratch;
  // Stored strings are UTF-8, so the text is converted before the byte comparison. scratch holds
  // the converted bytes and must outlive the comparison.
  return std::string_view(yyjson_mut_get_str(value), yyjson_mut_get_len(value)) ==
         as_utf8(text, scratch);
}

std::string JsonDocument::ValueToText(JsonValue value, std::uint32_t write_flags) {
  // The UTF-8 output of the writer is converted to GBK before it is returned.
  return as_gbk(write_value(value, write_flags_for(write_flags)));
}

bool JsonDocument::member_name_is_ascii(std::string_view name) {
  return text::is_ascii(name);
}

std::string JsonDocument::member_name_as_gbk(std::string_view name) {
  return as_gbk(name);
}

std::string JsonDocument::ValueToUtf8(JsonValue value, std::uint32_t write_flags) {
  return write_value(value, write_flags_for(write_flags));
}

JsonValue JsonDocument::ObjectMember(JsonValue object, std::string_view key) {
  std::string scratch;
  // scratch owns the converted bytes, so key remains valid until this function returns.
  key = as_utf8(key, scratch);
  return yyjson_mut_obj_getn(object, key_data(key), key.size());
}

JsonValue JsonDocument::ArrayItem(JsonValue array, std::size_t index) {
  return yyjson_mut_arr_get(array, index);
}

JsonValue JsonDocument::set_member(JsonValue object, std::string_view key, JsonValue value,
                                   SetMode mode) {
  if (!value || !yyjson_mut_is_obj(object) || !state_.document) return nullptr;
  std::string scratch;
  key = as_utf8(key, scratch);
  // In replace mode, the member first matched by the lookup is overwritten in place and its
  // existing handle is returned instead of value.
  if (mode == SetMode::replace) {
    if (JsonValue existing = yyjson_mut_obj_getn(object, key_data(key), key.size())) {
      assign_value(existing, value);
      return existing;
    }
  }
  // Without a replaced match, a new member is always added. In insert mode this can leave two
  // members with the same key.
  JsonValue key_copy = yyjson_mut_strncpy(state_.document, key_data(key), key.size());
  return key_copy && yyjson_mut_obj_add(object, key_copy, value) ? value : nullptr;
}

JsonValue JsonDocument::set_item(JsonValue array, long index, JsonValue value, SetMode mode) {
  if (!value || !yyjson_mut_is_arr(array)) return nullptr;
  // An index of -1 means append. Any other negative index is rejected.
  if (index == -1) return yyjson_mut_arr_append(array, value) ? value : nullptr;
  if (index < 0) return nullptr;
  size_t position = static_cast<size_t>(index);
  if (mode == SetMode::replace)
    return yyjson_mut_arr_replace(array, position, value) ? value : nullptr;
  return yyjson_mut_arr_insert(array, value, position) ? value : nullptr;
}

bool JsonDocument::set_in_place(JsonValue target, JsonValue value) {
  if (!target || !value) return false;
  assign_value(target, value);
  return true;
}

bool JsonDocument::RemoveMember(JsonValue object, std::string_view key) {
  std::string scratch;
  key = as_utf8(key, scratch);
  return yyjson_mut_obj_remove_keyn(object, key_data(key), key.size()) != nullptr;
}

bool JsonDocument::ClearMembers(JsonValue object) {
  return yyjson_mut_obj_clear(object);
}

bool JsonDocument::ClearItems(JsonValue array) {
  return yyjson_mut_arr_clear(array);
}

bool JsonDocument::RemoveItems(JsonValue array, std::size_t index, std::size_t count) {
  // A non-array reports size 0, so the index check rejects it as well.
  size_t size = yyjson_mut_arr_size(array);
  if (!yyjson_mut_is_arr(array) || index >= size) return false;
  // The count is clipped to the items that remain. For example, size 5, index 3 and count 10
  // removes 2 items.
  return yyjson_mut_arr_remove_range(array, index, std::min(count, size - index));
}

bool JsonDocument::SwapValues(JsonValue a, JsonValue b) {
  if (!a || !b) return false;
  // Swapping a value with itself is a no-op that succeeds.
  if (a == b) return true;
  // Swapping a container with a value inside it would make the tree a cycle.
  if (holds(a, b) || holds(b, a)) return false;
  // Only tag and uni are exchanged. Each node keeps its link to its neighbours and its place in
  // its parent, so the two values trade positions in the tree. Handles held elsewhere now see the
  // other content.
  yyjson_mut_val content = *a;
  a->tag = b->tag;
  a->uni = b->uni;
  b->tag = content.tag;
  b->uni = content.uni;
  return true;
}

}  // namespace lumora::json
