/*
 * Supplies the JSON document code with its text edges (GBK outside, UTF-8 inside), a writer that
 * builds small texts in a stack arena, shortest number text, and copying and containment search
 * that walk explicit work lists instead of recursing. write_value owns one WriteArena for the
 * length of a single write; the engine calls back into it through a yyjson_alc, and only heap
 * blocks reach free.
 */
#include "json/document_support.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "text/gbk.h"

namespace lumora::json::detail {

namespace {

// The engine's writer builds its text in memory it allocates; the text is
// then copied into the std::string the caller gets. Small texts (an event,
// an answer) are built in this stack buffer instead of the heap; larger ones
// fall back to malloc.
struct WriteArena {
  static constexpr std::size_t capacity_bytes = 2048;
  alignas(16) char buffer[capacity_bytes];
  std::size_t used_bytes = 0;

  // Rounds up to a multiple of 16 so each block stays aligned like the buffer: 17 gives 32, 16
  // gives 16. A size near the top of size_t wraps to a small value, which allocate catches with
  // needed < size.
  static std::size_t rounded(std::size_t size) { return (size + 15) & ~std::size_t{15}; }
  bool owns(const void* block) const {
    auto address = reinterpret_cast<std::uintptr_t>(block);
    auto start = reinterpret_cast<std::uintptr_t>(buffer);
    return address >= start && address < start + capacity_bytes;
  }

  // Bump allocation: a block fits when its rounded size fits what is left, else it comes from
  // malloc. allocate(100) takes 112 bytes; a later allocate(3000) goes to the heap.
  static void* allocate(void* context, std::size_t size) {
    auto* arena = static_cast<WriteArena*>(context);
    std::size_t needed = rounded(size);
    if (needed < size || needed > capacity_bytes - arena->used_bytes) return std::malloc(size);
    void* block = arena->buffer + arena->used_bytes;
    arena->used_bytes += needed;
    return block;
  }
  static void* reallocate(void* context, void* block, std::size_t old_size, std::size_t size) {
    auto* arena = static_cast<WriteArena*>(context);
    if (!block) return allocate(context, size);
    if (!arena->owns(block)) return std::realloc(block, size);
    std::size_t offset = static_cast<std::size_t>(static_cast<char*>(block) - arena->buffer);
    // Only the newest arena block grows in place: reallocating that 100-byte block to 300 moves
    // used_bytes from 112 to 304 and keeps its address. Any other block is copied to a fresh
    // allocation, and its old arena space is not reused.
    bool last = offset + rounded(old_size) == arena->used_bytes;
    if (last && rounded(size) >= size && rounded(size) <= capacity_bytes - offset) {
      arena->used_bytes = offset + rounded(size);  // the newest block grows in place
      return block;
    }
    void* moved = allocate(context, size);
    if (moved) std::memcpy(moved, block, std::min(old_size, size));
    return moved;
  }
  // Arena blocks are never freed one by one; the buffer goes away when write_value returns.
  static void release(void* context, void* block) {
    if (!static_cast<WriteArena*>(context)->owns(block)) std::free(block);
  }
};

// A copy of one value without its children; strings are copied into doc.
JsonValue shallow_copy(yyjson_mut_doc* doc, JsonValue value) {
  // Containers come back empty for deep_copy to fill; null, bool and number payloads sit wholly in
  // tag and uni, so assign_value can copy them.
  switch (yyjson_mut_get_type(value)) {
    case YYJSON_TYPE_STR:
      return yyjson_mut_strncpy(doc, yyjson_mut_get_str(value), yyjson_mut_get_len(value));
    case YYJSON_TYPE_RAW:
      return yyjson_mut_rawncpy(doc, yyjson_mut_get_raw(value), yyjson_mut_get_len(value));
    case YYJSON_TYPE_ARR:
      return yyjson_mut_arr(doc);
    case YYJSON_TYPE_OBJ:
      return yyjson_mut_obj(doc);
    default: {
      JsonValue copy = yyjson_mut_null(doc);
      if (copy) assign_value(copy, value);
      return copy;
    }
  }
}

}  // namespace

// The view returned may point into scratch, which must outlive it.
std::string_view as_utf8(std::string_view gbk, std::string& scratch) {
  if (text::is_ascii(gbk)) return gbk;
  scratch.clear();
  text::append_gbk_as_utf8(gbk, scratch);
  return scratch;
}

std::string as_gbk(std::string_view utf8) {
  return text::utf8_to_gbk(utf8);
}

std::string write_value(const yyjson_mut_val* value, yyjson_write_flag flags,
                        const yyjson_mut_doc* document) {
  if (!value) return {};
  WriteArena arena;
  const yyjson_alc allocator{WriteArena::allocate, WriteArena::reallocate, WriteArena::release,
                             &arena};
  size_t length = 0;
  char* text = document && document->root == value
                   ? yyjson_mut_write_opts(document, flags, &allocator, &length, nullptr)
                   : yyjson_mut_val_write_opts(value, flags, &allocator, &length, nullptr);
  if (!text) return {};
  std::string out(text, length);
  WriteArena::release(&arena, text);
  return out;
}

std::string real_to_text(double value) {
  // JSON has no NaN or infinity, so these come out as the words nan, inf and -inf; to_chars then
  // gives 0.1 as "0.1" and 1e21 as "1e+21".
  if (std::isnan(value) || std::isinf(value))
    return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

void assign_value(JsonValue slot, JsonValue value) {
  // The sibling link stays: the slot keeps its place in its container.
  slot->tag = value->tag;
  slot->uni = value->uni;
}

JsonValue deep_copy(yyjson_mut_doc* doc, JsonValue source) {
  if (!doc || !source) return nullptr;
  JsonValue root = shallow_copy(doc, source);
  if (!root) return nullptr;
  // Each container is copied empty and paired with its source; its children are appended in order
  // when the pair is popped, so member order survives and nesting depth only grows this vector.
  // Any failure returns null.
  std::vector<std::pair<JsonValue, JsonValue>> pending;  // (from, to)
  if (yyjson_mut_is_ctn(source)) pending.emplace_back(source, root);
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    if (yyjson_mut_is_arr(from)) {
      yyjson_mut_arr_iter iter = yyjson_mut_arr_iter_with(from);
      while (JsonValue item = yyjson_mut_arr_iter_next(&iter)) {
        JsonValue copy = shallow_copy(doc, item);
        if (!copy || !yyjson_mut_arr_append(to, copy)) return nullptr;
        if (yyjson_mut_is_ctn(item)) pending.emplace_back(item, copy);
      }
    } else {
      yyjson_mut_obj_iter iter = yyjson_mut_obj_iter_with(from);
      while (JsonValue key = yyjson_mut_obj_iter_next(&iter)) {
        JsonValue item = yyjson_mut_obj_iter_get_val(key);
        JsonValue key_copy =
            yyjson_mut_strncpy(doc, yyjson_mut_get_str(key), yyjson_mut_get_len(key));
        JsonValue copy = shallow_copy(doc, item);
        if (!key_copy || !copy || !yyjson_mut_obj_add(to, key_copy, copy)) return nullptr;
        if (yyjson_mut_is_ctn(item)) pending.emplace_back(item, copy);
      }
    }
  }
  return root;
}

bool holds(JsonValue container, JsonValue target) {
  std::vector<JsonValue> pending;
  // Only values below container are compared, so holds(x, x) is false, as is any scalar container.
  if (yyjson_mut_is_ctn(container)) pending.push_back(container);
  while (!pending.empty()) {
    JsonValue current = pending.back();
    pending.pop_back();
    auto visit = [&](JsonValue child) {
      if (child == target) return true;
      if (yyjson_mut_is_ctn(child)) pending.push_back(child);
      return false;
    };
    if (yyjson_mut_is_arr(current)) {
      yyjson_mut_arr_iter iter = yyjson_mut_arr_iter_with(current);
      while (JsonValue item = yyjson_mut_arr_iter_next(&iter))
        if (visit(item)) return true;
    } else {
      yyjson_mut_obj_iter iter = yyjson_mut_obj_iter_with(current);
      while (JsonValue key = yyjson_mut_obj_iter_next(&iter))
        if (visit(yyjson_mut_obj_iter_get_val(key))) return true;
    }
  }
  return false;
}

const char* key_data(std::string_view key) {
  return key.data() ? key.data() : "";
}

}  // namespace lumora::json::detail
