// The cheapest ways to a listed file.
#include "update/patch_route.h"

#include <algorithm>

zarn_patch_routes::zarn_patch_routes(const std::vector<zarn_patch_index_record>& records) {
  for (const zarn_patch_index_record& r : records) {
    by_target_.emplace(r.to, r);
    by_name_.emplace(r.name, r);
  }
}

std::string zarn_patch_routes::target_of(const std::string& name, int64_t size,
                                         const std::string& hash) const {
  auto found = by_name_.find(name);
  return found != by_name_.end() && found->second.size == size && found->second.hash == hash
             ? found->second.to
             : "";
}

std::vector<zarn_patch_route> zarn_patch_routes::routes(
    const std::string& to_hash, int64_t raw_size,
    const std::function<bool(const std::string&)>& have_base) const {
  std::vector<zarn_patch_route> out;
  auto range = by_target_.equal_range(to_hash);
  for (auto it = range.first; it != range.second; ++it) {
    const zarn_patch_index_record& r = it->second;
    if (r.size >= raw_size) continue;
    bool is_patch = !r.from.empty();
    if (is_patch && (raw_size > max_patched_size || !have_base(r.from))) continue;
    zarn_patch_route route;
    route.kind = is_patch ? zarn_patch_route::patch : zarn_patch_route::object;
    route.name = r.name;
    route.from = r.from;
    route.difference = r.difference;
    route.object_hash = r.hash;
    route.bytes = r.size;
    out.push_back(route);
  }
  // Cheapest first; at equal cost the object (it needs no base).
  std::stable_sort(out.begin(), out.end(), [](const zarn_patch_route& a, const zarn_patch_route& b) {
    if (a.bytes != b.bytes) return a.bytes < b.bytes;
    return a.kind == zarn_patch_route::object && b.kind != zarn_patch_route::object;
  });
  zarn_patch_route whole;
  whole.bytes = raw_size;
  out.push_back(whole);
  return out;
}
