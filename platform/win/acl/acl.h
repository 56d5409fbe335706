// Access lists on files and directories, and the mapping of Windows paths onto this machine.
//
// A security descriptor is read from its SDDL text (the DACL part only: "D:", the flags "P",
// "AI", "AR", then allow entries "(A;flags;rights;;;trustee)"). The backend applies it to the
// file system:
//   - CreateDirectory makes one directory that carries the descriptor from the start;
//   - SetProtectedDacl replaces the access list of an existing directory as a protected list
//     (nothing inherited from the parent) and re-applies the inheritable entries to
//     everything inside it;
//   - ReadDacl reads the access list back from the file system;
//   - UnprotectDacl drops the protection, so that the parent's list applies again.
//
// The Linux backend represents the only list the service uses, full access for the system
// account ("SY") and the administrators ("BA") and nobody else, as owner root (uid 0, gid 0),
// mode 0700 for directories and the owner's bits only (0600 for plain files) below them.
// A process that may not give files away (one that is not root) keeps itself as the owner of
// what it owns, as Windows makes the creator the owner of what it creates; a path it does not
// own is refused. Symbolic links are never followed. Any other trustee cannot be represented
// and is refused.
//
// Read back, a path's mode gives the list: the owner's bits are the entries of "SY" and "BA"
// when the owner is the system account; for any other owner, "SY" and "BA" with full access
// (root passes every permission check here) come first and the owner's bits are an entry for
// the owner's account. The group's bits are an entry for "BU" (the users) and the others'
// bits one for "WD" (everyone), each only when not zero. Permissions are never inherited
// here, so the list reads as protected. A file system without permissions (FAT, exFAT) has a
// null list.
//
// Windows paths: "C:\ProgramData\X" and the like live under the stand-in's state directory,
// as <state>/drive_c/ProgramData/X; a path without a drive letter is taken as it stands. The
// machine's ProgramData folder lets every user add a folder to it, as Windows' does: made
// here, it is open like /tmp (mode 1777: anyone may add an entry, only its owner may remove or
// rename it).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::win {

// One allow entry.
struct Ace {
  std::string rights;              // "GA", "GR", "GW", "GX", "FA", ... as written
  std::string trustee;             // "SY", "BA", "IU", "WD", ...
  bool object_inherit = false;     // "OI": files inside inherit it
  bool container_inherit = false;  // "CI": directories inside inherit it
  bool operator==(const Ace&) const = default;
};

struct Acl {
  bool protect = false;  // "P": nothing is inherited from the parent
  std::vector<Ace> entries;
  bool operator==(const Acl&) const = default;
};

struct SecurityDescriptor {
  std::optional<Acl> dacl;  // none when the text has no "D:" part
};

// An access list as the file system holds it.
struct StoredDacl {
  bool present = false;  // the descriptor has an access-list part
  bool null = false;     // present, but a null list: open to everyone
  bool protect = false;  // nothing inherited from the parent
  std::vector<Ace> entries;
};

// Parses an SDDL text. Only the DACL part and allow entries are understood; an empty text
// gives a descriptor without a DACL.
base::Result<SecurityDescriptor> ParseSecurityDescriptor(std::string_view sddl);

// "取 DACL 失败" case: the system's error for an object that is not found.
base::Error ObjectNotFound();

class FileSecurity {
 public:
  virtual ~FileSecurity() = default;
  // Creates the directory `path` (its parent must exist) with the descriptor.
  virtual base::Result<void> CreateDirectory(const std::filesystem::path& path, const SecurityDescriptor& sd) = 0;
  // Replaces the access list of `path` with `acl` as a protected list.
  virtual base::Result<void> SetProtectedDacl(const std::filesystem::path& path, const Acl& acl) = 0;
  // Reads the access list of `path` back. Fails unless the backend can.
  virtual base::Result<StoredDacl> ReadDacl(const std::filesystem::path& path);
  // Drops the protection of the list of `path` and lets it inherit from the parent again.
  // Fails unless the backend can.
  virtual base::Result<void> UnprotectDacl(const std::filesystem::path& path);
};

struct LinuxSecurityOptions {
  // Who "SY" is here.
  uid_t owner = 0;
  gid_t group = 0;
};

// The Linux backend.
std::shared_ptr<FileSecurity> NewLinuxFileSecurity(LinuxSecurityOptions opts = {});
// The process's backend (the Linux backend with the defaults).
FileSecurity& SystemFileSecurity();

// The stand-in's state directory: $TOV_WIN_STATE_DIR, else "/var/lib/tovnet".
std::filesystem::path StateDir();
// A Windows path on this machine (see above).
std::filesystem::path LocalPath(std::string_view windows_path);
// The machine's ProgramData folder: the directory that $ProgramData names, or
// "C:\ProgramData" when it is unset or empty, as a path on this machine.
std::filesystem::path ProgramDataDir();
// Makes `path` and its missing parents with the ordinary mode, except the machine's
// ProgramData folder, which gets mode 1777 (see above). Existing directories are left as they
// are.
base::Result<void> CreateDirectories(const std::filesystem::path& path);

}  // namespace platform::win
