// vandrel-publish: the release report (boot images, versions, player costs).
#include "update/tools/publish_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "update/trusted_update.h"

namespace {

// Turns facts about a release into warnings and printed output: it reads the first bytes of a boot
// image, compares name lists, looks at file modes, and writes a filled report as text or JSON. The
// warning functions return sentences that the caller gathers into the report before either printer
// runs, so the printers only format. Both printers first ask whether an image is present and
// whether its routes are known, and take a negative size as "no such object". The image check and
// the readability check read the file system; the others work on their arguments alone.
uint64_t read_number(const unsigned char* p, int bytes, bool big_endian) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v |= uint64_t(p[big_endian ? bytes - 1 - i : i]) << (8 * i);
  return v;
}

// An ELF file: a program (an executable, or a shared object with a program
// interpreter: a position-independent executable), or why not.
std::string elf_problem(int fd, const unsigned char* head, size_t length) {
  // The caller may have read as few as 4 bytes, but its buffer is 64 zero-filled bytes, so reading
  // bytes 4 and 5 stays in bounds; the length test on the next line then turns a short header
  // away.
  bool wide = head[4] == 2, big = head[5] == 2;
  // Byte 4 is the class: 1 for 32-bit, 2 for 64-bit. Their headers take 52 and 64 bytes, and every
  // field offset below depends on which it is.
  if ((head[4] != 1 && !wide) || length < (wide ? 64u : 52u)) return "a damaged ELF header";
  uint64_t type = read_number(head + 16, 2, big);
  if (type == 2) return "";  // ET_EXEC
  if (type != 3) return "an ELF object or core file";
  // The program header table's place, entry size and entry count sit at different offsets in the
  // two classes, and only the table's place also differs in width (8 or 4 bytes).
  uint64_t phoff = read_number(head + (wide ? 32 : 28), wide ? 8 : 4, big);
  uint64_t entsize = read_number(head + (wide ? 54 : 42), 2, big);
  uint64_t count = read_number(head + (wide ? 56 : 44), 2, big);
  // An entry must at least hold the 4-byte type read below, and the cap on the count bounds the
  // number of reads a damaged header can cause.
  if (entsize < 4 || count > 4096) return "a damaged ELF header";
  for (uint64_t i = 0; i < count; i++) {
    unsigned char type_bytes[4];
    // The table may lie anywhere in the file, so it is read through fd rather than from head; an
    // offset past the end gives a short read and counts as damage.
    if (pread(fd, type_bytes, 4, static_cast<off_t>(phoff + i * entsize)) != 4)
      return "a damaged ELF header";
    if (read_number(type_bytes, 4, big) == 3) return "";  // PT_INTERP: a program
  }
  return "an ELF shared library: no program interpreter";
}

// An empty whole gives "100.0%" instead of a division by zero. Otherwise 250 of 1000 gives
// "25.0%".
std::string percent_of(int64_t part, int64_t whole) {
  char text[32];
  snprintf(text, sizeof text, "%.1f%%", whole > 0 ? 100.0 * part / whole : 100.0);
  return text;
}

// Each run of digits of name replaced by "#": names that differ only in
// their numbers have the same shape.
std::string shape_of(const std::string& name, std::vector<size_t>* widths) {
  // "game_0009" gives "game_#" with widths {4}, and "v1.10" gives "v#.#" with widths {1, 2}.
  // Widths are appended in order of appearance, and widths may be null when only the shape
  // matters.
  std::string shape;
  for (size_t i = 0; i < name.size();) {
    if (name[i] >= '0' && name[i] <= '9') {
      size_t start = i;
      while (i < name.size() && name[i] >= '0' && name[i] <= '9') i++;
      shape += '#';
      if (widths) widths->push_back(i - start);
    } else {
      shape += name[i++];
    }
  }
  return shape;
}

// Prints nothing for an absent image. Hashes are cut to their first 12 characters, and the reason
// an image does not look like a program is left to the warnings.
void print_image_text(FILE* out, const char* what, const publish_report_image& image) {
  if (!image.present) return;
  const publish_report_file& f = image.file;
  fprintf(out, "%s '%s' (%lld bytes, %.12s)%s.\n", what, f.name.c_str(), (long long)f.size,
          f.hash.c_str(), image.problem.empty() ? "" : ": it does not look like a program");
  // Without routes nothing is known about objects or patches, so the whole file is the cost for
  // everyone and the lines below would have nothing to show.
  if (!image.routes_known) {
    fprintf(out, "  Every player who lacks it moves %lld bytes (no objects nor patches).\n",
            (long long)f.size);
    return;
  }
  // A negative object size means no compressed object is offered, so a new player fetches the file
  // itself.
  if (image.routes.object_size >= 0)
    fprintf(out, "  A new player moves %lld bytes (compressed object, %s of %lld).\n",
            (long long)image.routes.object_size,
            percent_of(image.routes.object_size, f.size).c_str(), (long long)f.size);
  else
    fprintf(out, "  A new player moves %lld bytes (the file; compression would not save).\n",
            (long long)f.size);
  for (const publish_file_routes::patch& p : image.routes.patches)
    fprintf(out, "  A player on '%s' (%.12s) moves %lld bytes (patch, %s of %lld).\n",
            p.from_name.c_str(), p.from_hash.c_str(), (long long)p.size,
            percent_of(p.size, f.size).c_str(), (long long)f.size);
}

// The report marks a missing number with a negative value, so -1 becomes null while 0 stays a real
// "0".
std::string json_number_or_null(long long value) {
  return value < 0 ? "null" : std::to_string(value);
}

// The keys and their order are promised by the program's --help text, so a change here has to be
// made there too.
std::string json_image(const publish_report_image& image) {
  if (!image.present) return "null";
  const publish_report_file& f = image.file;
  std::string text = "{\"name\": " + publish_json_string(f.name) +
                     ", \"size\": " + std::to_string(f.size) +
                     ", \"sha256\": " + publish_json_string(f.hash) +
                     ", \"executable\": " + (f.executable ? "true" : "false") +
                     ", \"looks_like_program\": " + (image.problem.empty() ? "true" : "false") +
                     ", \"problem\": " +
                     (image.problem.empty() ? "null" : publish_json_string(image.problem)) +
                     ", \"object_bytes\": " +
                     json_number_or_null(image.routes_known ? image.routes.object_size : -1) +
                     ", \"patches\": [";
  for (size_t i = 0; i < image.routes.patches.size(); i++) {
    const publish_file_routes::patch& p = image.routes.patches[i];
    text += std::string(i ? ", " : "") + "{\"from_name\": " + publish_json_string(p.from_name) +
            ", \"from_sha256\": " + publish_json_string(p.from_hash) +
            ", \"bytes\": " + std::to_string(p.size) + "}";
  }
  return text + "]}";
}

// An empty list gives "[]"; the separator goes before every item but the first, so none trails.
std::string json_strings(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); i++) text += (i ? ", " : "") + publish_json_string(items[i]);
  return text + "]";
}

}  // namespace

std::string publish_image_problem(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "it cannot be read";
  // Zero-filled so that the checks never see stray bytes when the file is shorter than 64 bytes.
  unsigned char head[64] = {0};
  ssize_t got = pread(fd, head, sizeof head, 0);
  std::string problem;
  // A failed read counts as zero bytes, which no branch below accepts, so it ends in the "no
  // header" answer.
  size_t n = got > 0 ? static_cast<size_t>(got) : 0;
  if (n >= 2 && head[0] == '#' && head[1] == '!') {
    problem = "";
  } else if (n >= 4 && memcmp(head, "\x7f" "ELF", 4) == 0) {
    // fd must still be open here, as the ELF check reads the program headers through it.
    problem = elf_problem(fd, head, n);
  } else if (n >= 16 && (read_number(head, 4, false) == 0xfeedfacfu ||
                         read_number(head, 4, false) == 0xfeedfaceu)) {
    // A thin Mach-O file (little-endian: x86_64, arm64): MH_EXECUTE is 2.
    problem = read_number(head + 12, 4, false) == 2 ? "" : "a Mach-O file that is no executable";
  } else if (n >= 4 && read_number(head, 4, true) == 0xcafebabeu) {
    problem = "";  // a universal (fat) Mach-O file
  } else {
    problem = "no ELF, Mach-O or \"#!\" header";
  }
  close(fd);
  return problem;
}

namespace {

// For each name of names below a name of files (a file of that name and a
// directory of that name cannot both stand): the file's name, with the
// first name below it.
std::map<std::string, std::string> files_in_the_way(const std::vector<std::string>& names,
                                                    const std::vector<std::string>& files) {
  // A set, so that each leading part of each name costs one lookup instead of a pass over the
  // whole list.
  std::set<std::string> file_names(files.begin(), files.end());
  std::map<std::string, std::string> found;
  for (const std::string& name : names)
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      // For "maps/a/x" the parts tried are "maps" and "maps/a"; the full name is never tried,
      // since a file that stays a file is no conflict.
      std::string part = name.substr(0, slash);
      // emplace keeps an entry that already exists, so a thousand names below one former file
      // still give one warning, with the first of them as its example.
      if (file_names.count(part)) found.emplace(part, name);
    }
  return found;
}

}  // namespace

std::vector<std::string> publish_layout_warnings(const std::vector<std::string>& names,
                                                 const std::vector<std::string>& before) {
  std::vector<std::string> warnings;
  // The same search runs twice with the lists swapped: first new names below old files, then old
  // names below new files. With no earlier list, before is empty and neither finds anything.
  for (const auto& turned : files_in_the_way(names, before))
    warnings.push_back("'" + turned.first + "' is a directory now (it holds '" + turned.second +
                       "') and a file in the list this one replaces: a player's updater cannot make the "
                       "directory where the earlier release's file stands, and stops at every file below it "
                       "until the player moves that file away; give the directory a name no release gave a "
                       "file");
  for (const auto& turned : files_in_the_way(before, names))
    warnings.push_back("'" + turned.first + "' is a file now and a directory in the list this one replaces (it "
                       "held '" + turned.second + "'): a player's updater cannot put the file where the "
                       "earlier release's directory stands, and stops at it until the player moves that "
                       "directory away; give the file a name no release gave a directory");
  return warnings;
}

namespace {

// The mask drops the file type bits, so a regular file's 0100644 prints as "0644"; four digits and
// the terminator fit the buffer.
std::string octal_mode(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// An unfinished clause: each warning that uses it must go straight on with what is refused ("every
// file below it" or "them").
const char* const another_user =
    "a web server that runs as a user other than their owner and not of their group (Debian's nginx runs as "
    "www-data) answers 403 Forbidden for ";

}  // namespace

std::vector<std::string> publish_readability_warnings(const std::string& dir, const std::vector<std::string>& names,
                                                      unsigned umask_bits) {
  std::vector<std::string> warnings;
  struct stat st;
  // The directories a server passes through on the way to dir.
  char* real = realpath(dir.c_str(), nullptr);
  // When the path cannot be resolved, dir is checked as it was given.
  std::string path = real ? real : dir;
  free(real);
  // Starting at index 1 skips the leading "/". "/srv/vandrel" is tried as "/srv" and then as
  // "/srv/vandrel", when next is npos and substr takes the whole string.
  for (size_t next = path.find('/', 1);; next = path.find('/', next + 1)) {
    std::string part = path.substr(0, next);  // the whole path last
    if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !(st.st_mode & S_IXOTH)) {
      warnings.push_back("'" + part + "' cannot be entered by other users (mode " + octal_mode(st.st_mode) + "): " +
                         another_user + "every file below it; serve from a directory others can enter (the "
                         "guide's /srv/vandrel), or let them in (chmod o+x '" + part + "')");
      // One closed directory already blocks everything below it, so the outermost is enough to
      // report.
      break;
    }
    if (next == std::string::npos) break;
  }
  // The listed files, and their folders below dir.
  std::string first, first_mode;
  size_t unreadable = 0;
  // Files share folders; the set makes each folder count once in the total.
  std::set<std::string> folders;
  for (const std::string& name : names) {
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      folders.insert(name.substr(0, slash));
    // The increment stands last in the condition, so it runs only for a file that exists and that
    // others cannot read, and only the first such file is kept as the example.
    if (stat((dir + "/" + name).c_str(), &st) == 0 && !(st.st_mode & S_IROTH) && unreadable++ == 0) {
      first = name;
      first_mode = octal_mode(st.st_mode);
    }
  }
  // Folders are tested for the execute bit, which is what opening a known name below them needs.
  // They share the counter with the files, so a folder becomes the example only when no file was
  // unreadable.
  for (const std::string& folder : folders)
    if (stat((dir + "/" + folder).c_str(), &st) == 0 && !(st.st_mode & S_IXOTH) && unreadable++ == 0) {
      first = folder + "/";
      first_mode = octal_mode(st.st_mode);
    }
  if (unreadable > 0)
    warnings.push_back("'" + first + "' cannot be read by other users (mode " + first_mode + ")" +
                       (unreadable > 1 ? ", nor " + std::to_string(unreadable - 1) + " more files and folders below '" +
                                             dir + "'"
                                       : std::string()) +
                       ": " + another_user + "them; let others read them (chmod -R o+rX '" + dir + "')");
  // 005 covers the read and execute bits of others: umask 0027 has both and warns, 0022 has
  // neither and does not.
  if (umask_bits & 005) {
    char mask[8];
    snprintf(mask, sizeof mask, "%04o", umask_bits & 0777);
    warnings.push_back(std::string("this publish runs under umask ") + mask +
                       ", so others cannot read the list, index, objects and patches it writes: " + another_user +
                       "them; publish under umask 0022 (umask 022; vandrel-publish ...)");
  }
  return warnings;
}

std::vector<std::string> publish_version_warnings(const std::vector<std::string>& names,
                                                  const std::string& boot_name) {
  std::vector<std::string> warnings;
  // The first name of each shape, with the widths of its numbers.
  std::map<std::string, std::pair<std::string, std::vector<size_t>>> first_of_shape;
  // Holds one warning per shape, however many names differ.
  std::map<std::string, bool> warned;
  for (const std::string& name : names) {
    std::vector<size_t> widths;
    std::string shape = shape_of(name, &widths);
    auto seen = first_of_shape.find(shape);
    if (seen == first_of_shape.end()) {
      first_of_shape[shape] = {name, widths};
    } else if (seen->second.second != widths && !warned[shape]) {
      warned[shape] = true;
      warnings.push_back("'" + seen->second.first + "' and '" + name +
                         "' carry numbers of different widths: byte order, which the launcher "
                         "boots by, may put an older image above a newer one; give every "
                         "version the same number of digits (\"game_0009\", \"game_0010\")");
    }
  }
  // A shape holds no digits, so it equals the name exactly when the name has none. An empty
  // boot_name means there is no boot image to judge.
  if (!boot_name.empty() && shape_of(boot_name, nullptr) == boot_name)
    warnings.push_back("the boot image '" + boot_name +
                       "' carries no version number: a newer image must sort above it in byte "
                       "order; name images with a fixed-width version (\"game_0001\")");
  return warnings;
}

std::string publish_json_string(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up (UTF-8 names) are not taken for negative values below
  // 0x20; they are copied as they are.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void publish_print_text(FILE* out, const publish_report& r) {
  fprintf(out, "Published %zu files, %lld bytes, in '%s'.\n", r.files, (long long)r.bytes,
          r.list.c_str());
  if (r.is_signed)
    fprintf(out, "Signed it (serial %lld, expires %lld = %s) in '%s'.\n", r.serial, r.expires,
            zarn_update_utc_text(r.expires).c_str(), r.signature.c_str());
  if (!r.signature_removed.empty())
    fprintf(out,
            "Removed '%s', the signature of an earlier list: this list is unsigned (remove it "
            "from any other copy of the server too).\n",
            r.signature_removed.c_str());
  if (r.objects)
    fprintf(out, "Wrote %d objects and %d patches (%zu indexed) in '%s'.\n", r.objects_made,
            r.patches_made, r.indexed, r.index_name.c_str());
  if (r.executables) fprintf(out, "Marked %zu files executable.\n", r.executables);
  // Said only when both are missing; a single missing image is passed over silently by
  // print_image_text.
  if (!r.boot.present && !r.beta_boot.present) fprintf(out, "No image for a launcher to boot.\n");
  print_image_text(out, "Launchers boot", r.boot);
  print_image_text(out, "Beta testers boot", r.beta_boot);
}

void publish_print_json(FILE* out, const publish_report& r) {
  // The signature and index paths may be filled in even when unsigned or without objects, so
  // is_signed and objects decide between value and null, not whether the string is empty.
  std::string text = "{\"list\": " + publish_json_string(r.list) +
                     ", \"files\": " + std::to_string(r.files) +
                     ", \"bytes\": " + std::to_string(r.bytes) +
                     ", \"signed\": " + (r.is_signed ? "true" : "false") +
                     ", \"serial\": " + json_number_or_null(r.is_signed ? r.serial : -1) +
                     ", \"expires\": " + json_number_or_null(r.is_signed ? r.expires : -1) +
                     ", \"expires_utc\": " +
                     (r.is_signed ? publish_json_string(zarn_update_utc_text(r.expires)) : "null") +
                     ", \"signature\": " +
                     (r.is_signed ? publish_json_string(r.signature) : "null") +
                     ", \"signature_removed\": " +
                     (r.signature_removed.empty() ? "null" : publish_json_string(r.signature_removed)) +
                     ", \"index\": " + (r.objects ? publish_json_string(r.index_name) : "null") +
                     ", \"objects_made\": " + std::to_string(r.objects_made) +
                     ", \"patches_made\": " + std::to_string(r.patches_made) +
                     ", \"indexed\": " + std::to_string(r.indexed) +
                     ", \"executables\": " + std::to_string(r.executables) +
                     ", \"boot\": " + json_image(r.boot) +
                     ", \"beta_boot\": " + json_image(r.beta_boot) +
                     ", \"warnings\": " + json_strings(r.warnings) +
                     ", \"upload_order\": " + json_strings(r.upload_order) + "}\n";
  // Control characters in names were escaped, so the text holds no zero byte that would end the
  // output early.
  fputs(text.c_str(), out);
}
