#include "fd_json.h"

#include <optional>

#include "host/pe_image.h"

namespace fw {

std::string JsonString(const std::string &text) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\', out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c > 0x7E) {
      out += "\\u00", out += digits[c >> 4], out += digits[c & 15];
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

namespace {

// One object's members, written in order.
class Object {
 public:
  Object &Number(const char *key, uint64_t v) { return Raw(key, std::to_string(v)); }
  Object &Text(const char *key, const std::string &v) { return Raw(key, JsonString(v)); }
  Object &TextOrNull(const char *key, const std::string &v) { return Raw(key, v.empty() ? "null" : JsonString(v)); }
  Object &Bool(const char *key, bool v) { return Raw(key, v ? "true" : "false"); }
  Object &Guid(const char *key, const host::Guid &g) { return Text(key, host::ToString(g)); }
  Object &Texts(const char *key, const std::vector<std::string> &list) {
    std::string a = "[";
    for (const std::string &t : list) a += (a.size() > 1 ? "," : "") + JsonString(t);
    return Raw(key, a + "]");
  }
  Object &Raw(const char *key, const std::string &json) {
    body_ += (body_.empty() ? "" : ",") + JsonString(key) + ":" + json;
    return *this;
  }
  const std::string &Members() const { return body_; }
  std::string Json() const { return "{" + body_ + "}"; }

 private:
  std::string body_;
};

std::string Array(const std::vector<std::string> &items) {
  std::string a = "[";
  for (const std::string &i : items) a += (a.size() > 1 ? "," : "") + i;
  return a + "]";
}

const char *StateNameOf(uint8_t bits) {
  uint8_t bit = 0x80;
  while (bit && !(bits & bit)) bit >>= 1;
  switch (bit) {
    case FFS_STATE_HEADER_CONSTRUCTION: return "header under construction";
    case FFS_STATE_HEADER_VALID: return "header valid, data not";
    case FFS_STATE_DATA_VALID: return "valid";
    case FFS_STATE_MARKED_FOR_UPDATE: return "marked for update";
    case FFS_STATE_DELETED: return "deleted";
    case FFS_STATE_HEADER_INVALID: return "header invalid";
    default: return "no valid state";
  }
}

// Where nodes lie: the space (the image, or a decompressed stream, by its
// index) and the offset of the enclosing node's start in it.
struct Place {
  std::optional<size_t> stream;
  size_t at = 0;
};

class Writer {
 public:
  std::vector<std::string> streams;

  std::string Volume(const FdVolume &v, const Place &p, size_t inParent) {
    Object o;
    Where(o, p, p.at, inParent);
    o.Number("size", v.length).Number("header_size", v.headerLength);
    if (v.length == 0 && !v.fault.empty()) {
      o.Text("fault", v.fault);
      return o.Json();
    }
    o.Text("file_system", v.ffs3 ? "FFS3" : v.ffs ? "FFS2" : "other").Guid("file_system_guid", v.fileSystem);
    o.Number("attributes", v.attributes).Number("erase_polarity", v.polarity ? 1 : 0).Number("alignment", v.Alignment());
    o.Number("revision", v.revision).Number("header_checksum", v.checksum);
    o.Raw("name", v.name ? JsonString(host::ToString(*v.name)) : "null");
    o.Raw("container", v.container ? JsonString(host::ToString(*v.container)) : "null");
    o.Number("free_offset", p.at + v.freeStart).Number("free_space", v.Free());
    o.TextOrNull("fault", v.fault);
    std::vector<std::string> files;
    for (const FdFile &f : v.files) files.push_back(File(f, {p.stream, p.at + f.offset}, f.offset));
    o.Raw("files", Array(files));
    return o.Json();
  }

  std::string File(const FdFile &f, const Place &p, size_t inParent, const std::vector<std::string> &notes = {},
                   const std::string &fault = "") {
    Object o;
    Where(o, p, p.at, inParent);
    const char *type = FileTypeName(f.type);
    o.Number("size", f.size).Number("header_size", f.headerSize).Guid("guid", f.name);
    o.TextOrNull("name", NameOf(f.sections));
    o.Number("type", f.type).TextOrNull("type_name", type ? type : "");
    o.Number("attributes", f.attributes).Number("data_alignment", DataAlignment(f.attributes));
    o.Number("state", f.state).Text("state_name", StateNameOf(f.stateBits));
    o.Number("header_checksum", f.headerChecksum).Number("data_checksum", f.fileChecksum);
    std::string faultText = fault.empty() ? f.fault : fault;
    // As the listing says it: header and data checksums are read in these states.
    const char *state = StateNameOf(f.stateBits);
    bool read = f.Valid() || std::string(state) == "header valid, data not" || std::string(state) == "deleted";
    o.Bool("checksums_ok", f.fault.empty() && read);
    o.TextOrNull("fault", faultText).Texts("notes", notes);
    if (f.name == PEI_APRIORI_FILE || f.name == DXE_APRIORI_FILE) {
      std::vector<std::string> listed;
      for (const host::Guid &g : f.listed) listed.push_back(JsonString(host::ToString(g)));
      o.Raw("apriori", Array(listed));
    }
    o.Raw("sections", Sections(f.sections, {p.stream, p.at + f.headerSize}, f.headerSize));
    return o.Json();
  }

 private:
  void Where(Object &o, const Place &p, size_t at, size_t inParent) {
    o.Number("offset", at);
    o.Raw("stream", p.stream ? std::to_string(*p.stream) : "null");
    o.Number("offset_in_parent", inParent);
  }

  // The name a file's user-interface section gives it, outside nested volumes.
  static std::string NameOf(const std::vector<FdSection> &sections) {
    for (const FdSection &s : sections) {
      if (s.type == SECTION_USER_INTERFACE) return s.text;
      if (std::string inner = NameOf(s.sections); !inner.empty()) return inner;
    }
    return "";
  }

  // `p.at`: where the stream the sections lie in starts; `parentBase`: how
  // far that is from the start of the node holding them.
  std::string Sections(const std::vector<FdSection> &sections, const Place &p, size_t parentBase) {
    std::vector<std::string> out;
    for (const FdSection &s : sections) out.push_back(Section(s, {p.stream, p.at + s.offset}, parentBase + s.offset));
    return Array(out);
  }

  std::string Section(const FdSection &s, const Place &p, size_t inParent) {
    Object o;
    Where(o, p, p.at, inParent);
    const char *name = SectionTypeName(s.type);
    o.Number("size", s.size).Number("header_size", s.headerSize).Number("type", s.type);
    o.TextOrNull("type_name", name ? name : "").TextOrNull("content", s.what);
    o.TextOrNull("fault", s.fault).Texts("notes", s.notes);
    if (s.type == SECTION_USER_INTERFACE || s.type == SECTION_VERSION) o.Text("text", s.text);
    if (s.build) o.Number("build", *s.build);
    if (s.image) {
      Object i;
      const char *machine = host::MachineLabel(s.image->machine);
      i.Text("format", s.image->format).Number("machine", s.image->machine).TextOrNull("machine_name", machine ? machine : "");
      i.Number("subsystem", s.image->subsystem).Number("entry_point", s.image->entryPoint);
      i.Number("image_base", s.image->imageBase).Number("fixups", s.image->fixups);
      o.Raw("image", i.Json());
    }
    std::vector<std::string> inner;
    if (s.type == SECTION_COMPRESSION) {
      Object c;
      c.Text("kind", s.compressionType == 0 ? "none" : s.compressionType == 1 ? "standard" : "unknown");
      c.Number("compressed_size", s.size - s.headerSize - 5).Number("decompressed_size", s.expandedSize);
      c.Bool("opened", s.encapsulates);
      o.Raw("compression", c.Json());
      if (s.encapsulates) inner = SectionList(s.sections, {p.stream, p.at + s.headerSize + 5}, s.headerSize + 5);
    } else if (s.type == SECTION_GUID_DEFINED) {
      Object g;
      g.Guid("guid", s.definition).TextOrNull("kind", s.kind ? s.kind->name : "");
      g.Number("attributes", s.guidedAttributes).Number("data_offset", s.dataOffset);
      o.Raw("guid_defined", g.Json());
      if (s.decoded) {
        // Its stream is a space of its own.
        size_t index = streams.size();
        streams.emplace_back();
        Object st;
        st.Number("index", index).Number("section_offset", p.at);
        st.Raw("stream", p.stream ? std::to_string(*p.stream) : "null");
        st.Text("kind", s.kind->name).Number("compressed_size", s.size - s.dataOffset);
        st.Number("decompressed_size", s.decoded->size());
        streams[index] = st.Json();
        Object c;
        c.Text("kind", s.kind->name).Number("compressed_size", s.size - s.dataOffset);
        c.Number("decompressed_size", s.decoded->size()).Number("stream", index).Bool("opened", true);
        o.Raw("compression", c.Json());
        inner = SectionList(s.sections, {index, 0}, 0);
      } else if (s.encapsulates) {
        inner = SectionList(s.sections, {p.stream, p.at + s.dataOffset}, s.dataOffset);
      }
    }
    o.Raw("sections", Array(inner));
    std::vector<std::string> volumes;
    for (const FdVolume &v : s.volumes) volumes.push_back(Volume(v, {p.stream, p.at + s.headerSize}, s.headerSize));
    o.Raw("volumes", Array(volumes));
    return o.Json();
  }

  std::vector<std::string> SectionList(const std::vector<FdSection> &sections, const Place &p, size_t parentBase) {
    std::vector<std::string> out;
    for (const FdSection &s : sections) out.push_back(Section(s, {p.stream, p.at + s.offset}, parentBase + s.offset));
    return out;
  }
};

}  // namespace

std::string ImageJsonMembers(const FdImage &image) {
  Writer w;
  std::vector<std::string> volumes;
  for (const FdVolume &v : image.volumes) volumes.push_back(w.Volume(v, {std::nullopt, v.offset}, v.offset));
  Object o;
  o.Text("kind", "image").Number("size", image.size).Raw("volumes", Array(volumes)).Raw("streams", Array(w.streams));
  o.Texts("faults", image.faults);
  return o.Members();
}

std::string LoneFileJsonMembers(const FdFile &file, size_t size, const std::vector<std::string> &notes,
                                const std::string &fault) {
  Writer w;
  std::string f = w.File(file, {std::nullopt, 0}, 0, notes, fault);
  Object o;
  o.Text("kind", "file").Number("size", size).Raw("file", f).Raw("streams", Array(w.streams));
  o.Texts("faults", fault.empty() ? std::vector<std::string>{} : std::vector<std::string>{fault});
  return o.Members();
}

}  // namespace fw
