// zkres: the resource packer of the stub.
//
//   zkres list PROGRAM                       ids, sizes and kinds of the program's resources
//   zkres extract PROGRAM ID FILE            writes one resource to FILE ("-" for standard output)
//   zkres replace PROGRAM ID FILE            replaces one resource (or adds it) in a built program
//   zkres append PROGRAM ID FILE [ID FILE]…  sets several resources, creating the block if needed
//   zkres remove PROGRAM ID                  removes one resource
//   zkres pack-zip DIR ZIP [--allow-missing] packs a folder reproducibly (deflate, fixed times)
//   zkres make-ini IN OUT utf16|ansi         UTF-8 text -> CR LF lines, UTF-16LE with BOM or narrow
//
// Ids are decimal: 16 version record, 101 icon, 104 skin (zip), 105 configuration (zip), 106 domain,
// 107 signer pins (the keys an installer's signature must chain to; `zksign --pins` makes the file).
// A zip resource must unpack completely, a version record must parse and a pin list must parse and
// hold at least one pin before it is written. A stub without resource 107 runs no installer.
// A Windows program (PE32 or PE32+) keeps them as real resources: 104-107 as RCDATA resources of
// those ids, 101 as the program's icon group (an .ico file, or a PNG picture that becomes a one-image
// icon; extracted as .ico), 16 as the VERSIONINFO (read and written as the version record's text).
// Changing a signed Windows program removes its signature, with a warning: sign it again.
// Every change writes a new program file beside the old one, flushes it and renames it over the old
// one with the old mode, so a failed change leaves the program as it was. Errors go to standard
// error with exit status 1; wrong usage exits with 2.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "PeFile.h"
#include "ZipPack.h"
#include "base/FileUtil.h"
#include "base/TextConvert.h"
#include "common/MemZip.h"
#include "system/ResourceBlock.h"
#include "system/SignerPins.h"

namespace {

constexpr std::size_t kMaxDomainBytes = 254;

int Fail(const std::string& message) {
  std::cerr << "zkres: " << message << "\n";
  return 1;
}

int Usage() {
  std::cerr << "usage:\n"
               "  zkres list PROGRAM\n"
               "  zkres extract PROGRAM ID FILE\n"
               "  zkres replace PROGRAM ID FILE\n"
               "  zkres append PROGRAM ID FILE [ID FILE ...]\n"
               "  zkres remove PROGRAM ID\n"
               "  zkres pack-zip DIR ZIP [--allow-missing]\n"
               "  zkres make-ini IN OUT utf16|ansi\n"
               "ids: 16 version record, 101 icon, 104 skin, 105 configuration, 106 domain, 107 signer pins\n";
  return 2;
}

const char* KindOf(std::uint32_t id) {
  switch (id) {
    case zk::kResVersion: return "version record";
    case zk::kResIcon: return "icon";
    case zk::kResSkin: return "skin package (zip)";
    case zk::kResConfig: return "configuration package (zip)";
    case zk::kResDomain: return "domain token";
    case zk::kResSignerPins: return "signer pins";
    default: return "unknown";
  }
}

bool ParseId(const std::string& text, std::uint32_t& id) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  id = static_cast<std::uint32_t>(v);
  return true;
}

// Refuses content the program could not use, so a branded stub never ships a broken package.
bool CheckContent(std::uint32_t id, const std::string& data, std::string& error) {
  std::string why;
  if (id == zk::kResSkin || id == zk::kResConfig) {
    if (!zk::VerifyZip(data, &why)) {
      error = std::string(KindOf(id)) + " is not usable: " + why;
      return false;
    }
  } else if (id == zk::kResVersion) {
    zk::VersionRecord record;
    if (!zk::VersionRecord::Parse(data, record)) {
      error = "version record does not parse (lines must be Key=Value)";
      return false;
    }
  } else if (id == zk::kResSignerPins) {
    zk::SignerPins pins;
    if (!zk::SignerPins::Parse(data, pins, why)) {
      error = "signer pin list does not parse: " + why;
      return false;
    }
    if (pins.Empty()) {
      error = "signer pin list holds no pin (remove resource 107 instead to refuse every installer)";
      return false;
    }
  } else if (id == zk::kResDomain) {
    if (data.size() > kMaxDomainBytes + 2) {
      error = "domain token is longer than " + std::to_string(kMaxDomainBytes) + " bytes";
      return false;
    }
  }
  return true;
}

struct Program {
  std::string path;
  std::string bytes;
  std::uint64_t codeSize = 0;  // bytes before the block
  zk::ResourceBlock block;
  bool hasBlock = false;
  bool pe = false;  // a Windows program: resources in its resource section
  zkres::PeFile peFile;
  std::vector<zkres::PeResource> tree;
  struct stat st {};
};

// Reads the program and its block. A program without a block is fine (it gets one); a damaged block
// is an error, because replacing it could hide a broken download of the stub.
bool LoadProgram(const std::string& path, Program& program, std::string& error) {
  program.path = path;
  if (::stat(path.c_str(), &program.st) != 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!zk::ReadWholeFile(path, program.bytes, error)) return false;
  std::string why;
  if (zkres::PeFile::LooksLikePe(program.bytes)) {
    program.pe = true;
    if (!zkres::PeFile::Parse(program.bytes, program.peFile, why)) {
      error = path + ": " + why;
      return false;
    }
    program.tree = program.peFile.Resources();
    program.hasBlock = true;
    return true;
  }
  program.hasBlock = zk::ResourceBlock::Parse(program.bytes, program.block, &program.codeSize, &why);
  if (!program.hasBlock) {
    if (why != "no resource block") {
      error = path + ": " + why;
      return false;
    }
    program.codeSize = program.bytes.size();
  }
  return true;
}

bool SaveProgram(Program& program, std::string& error) {
  if (program.pe) {
    bool dropped = false;
    if (!program.peFile.SetResources(program.tree, dropped, error)) {
      error = program.path + ": " + error;
      return false;
    }
    if (dropped)
      std::cerr << "zkres: warning: " << program.path
                << " was signed (Authenticode); the change removed the signature, which no longer matched: "
                   "sign the file again before publishing it\n";
    return zk::ReplaceFile(program.path, program.peFile.Bytes(), program.st.st_mode & 07777, error, program.st.st_uid,
                           program.st.st_gid);
  }
  std::string out = program.bytes.substr(0, program.codeSize);
  if (!program.block.Empty()) out += program.block.Serialize();
  return zk::ReplaceFile(program.path, out, program.st.st_mode & 07777, error, program.st.st_uid, program.st.st_gid);
}

// The stub's ids first (as the Linux block lists them), then every other resource by type, name and
// language, and whether the file is signed.
int ListPe(const Program& program) {
  for (std::uint32_t id : {16u, 101u, 104u, 105u, 106u, 107u}) {
    std::string data, why;
    if (zkres::GetStubResource(program.tree, id, data, why))
      std::cout << id << "\t" << data.size() << "\t" << KindOf(id) << "\n";
    else if (why.rfind("no resource", 0) != 0)
      std::cout << id << "\t-\t" << KindOf(id) << " (unusable: " << why << ")\n";
  }
  for (const auto& r : program.tree)
    std::cout << "type " << r.type.Text() << " name " << r.name.Text() << " language " << r.language << "\t"
              << r.data.size() << "\n";
  if (program.peFile.Signed()) std::cout << program.path << ": signed (Authenticode)\n";
  return 0;
}

int List(const std::string& path) {
  Program program;
  std::string error;
  if (!LoadProgram(path, program, error)) return Fail(error);
  if (program.pe) return ListPe(program);
  if (!program.hasBlock) {
    std::cout << path << ": no resource block\n";
    return 0;
  }
  for (const auto& e : program.block.Entries())
    std::cout << e.id << "\t" << e.data.size() << "\t" << KindOf(e.id) << "\n";
  return 0;
}

int Extract(const std::string& path, const std::string& idText, const std::string& file) {
  std::uint32_t id;
  if (!ParseId(idText, id)) return Fail("not a resource id: " + idText);
  Program program;
  std::string error;
  if (!LoadProgram(path, program, error)) return Fail(error);
  std::string peData;
  const std::string* data = nullptr;
  if (program.pe) {
    if (!zkres::GetStubResource(program.tree, id, peData, error)) return Fail(path + ": " + error);
    data = &peData;
  } else {
    data = program.block.Find(id);
  }
  if (!data) return Fail(path + " has no resource " + idText);
  if (file == "-") {
    std::cout.write(data->data(), static_cast<std::streamsize>(data->size()));
    return std::cout.flush() ? 0 : Fail("cannot write to standard output");
  }
  if (!zk::ReplaceFile(file, *data, 0644, error))
    return Fail(error);
  return 0;
}

// Sets every (id, file) pair; `args` alternates ids and files.
int Set(const std::string& path, const std::vector<std::string>& args, bool requireExisting) {
  if (args.empty() || args.size() % 2 != 0) return Usage();
  Program program;
  std::string error;
  if (!LoadProgram(path, program, error)) return Fail(error);
  for (std::size_t i = 0; i < args.size(); i += 2) {
    std::uint32_t id;
    if (!ParseId(args[i], id)) return Fail("not a resource id: " + args[i]);
    std::string data;
    if (!zk::ReadWholeFile(args[i + 1], data, error)) return Fail(error);
    if (!CheckContent(id, data, error)) return Fail(args[i + 1] + ": " + error);
    if (program.pe) {
      std::string old, why;
      if (requireExisting && !zkres::GetStubResource(program.tree, id, old, why))
        std::cerr << "zkres: note: " << path << " had no resource " << id << "; it is added\n";
      if (!zkres::SetStubResource(program.tree, id, data, error)) return Fail(args[i + 1] + ": " + error);
      continue;
    }
    if (requireExisting && !program.block.Find(id))
      std::cerr << "zkres: note: " << path << " had no resource " << id << "; it is added\n";
    program.block.Set(id, std::move(data));
  }
  if (!SaveProgram(program, error)) return Fail(error);
  return 0;
}

int Remove(const std::string& path, const std::string& idText) {
  std::uint32_t id;
  if (!ParseId(idText, id)) return Fail("not a resource id: " + idText);
  Program program;
  std::string error;
  if (!LoadProgram(path, program, error)) return Fail(error);
  if (program.pe ? !zkres::RemoveStubResource(program.tree, id) : !program.block.Remove(id))
    return Fail(path + " has no resource " + idText);
  if (!SaveProgram(program, error)) return Fail(error);
  return 0;
}

int PackZip(const std::string& dir, const std::string& zipPath, bool allowMissing) {
  std::string zip, error;
  std::vector<std::string> warnings;
  if (!zkres::PackFolderToZip(dir, allowMissing, zip, warnings, error)) return Fail(error);
  for (const auto& w : warnings) std::cerr << "zkres: warning: " << w << "\n";
  if (!zk::ReplaceFile(zipPath, zip, 0644, error))
    return Fail(error);
  return 0;
}

int MakeIni(const std::string& in, const std::string& out, const std::string& encoding) {
  if (encoding != "utf16" && encoding != "ansi") return Usage();
  std::string text, error;
  if (!zk::ReadWholeFile(in, text, error)) return Fail(error);
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  std::wstring wide;
  if (!zk::TryUtf8ToWide(text, wide)) return Fail(in + " is not UTF-8 text");
  // Every line ends in CR LF, the last one included.
  std::wstring lines;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    wchar_t c = wide[i];
    if (c == L'\r') {
      if (i + 1 < wide.size() && wide[i + 1] == L'\n') ++i;
      lines += L"\r\n";
    } else if (c == L'\n') {
      lines += L"\r\n";
    } else {
      lines += c;
    }
  }
  if (!lines.empty() && lines.back() != L'\n') lines += L"\r\n";
  std::string bytes = encoding == "utf16" ? std::string("\xFF\xFE") + zk::WideToUtf16Le(lines) : zk::WideToUtf8(lines);
  if (!zk::ReplaceFile(out, bytes, 0644, error))
    return Fail(error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  const std::string& cmd = args[0];
  if (cmd == "list" && args.size() == 2) return List(args[1]);
  if (cmd == "extract" && args.size() == 4) return Extract(args[1], args[2], args[3]);
  if (cmd == "replace" && args.size() == 4) return Set(args[1], {args[2], args[3]}, true);
  if (cmd == "append" && args.size() >= 4) return Set(args[1], std::vector<std::string>(args.begin() + 2, args.end()), false);
  if (cmd == "remove" && args.size() == 3) return Remove(args[1], args[2]);
  if (cmd == "pack-zip" && (args.size() == 3 || (args.size() == 4 && args[3] == "--allow-missing")))
    return PackZip(args[1], args[2], args.size() == 4);
  if (cmd == "make-ini" && args.size() == 4) return MakeIni(args[1], args[2], args[3]);
  return Usage();
}
