// Perms: the permission set of one file account.
//
// A plain value: copied into the account store at start and into each
// client's FS at login. What each flag grants:
//   Read   - opening files for reading (download); reading the attributes of
//            files; opening read-write together with Write
//   Write  - creating files and writing to them, making folders, renaming,
//            changing modes and times, truncating
//   Delete - removing files and folders; overwriting or shrinking existing
//            files (truncating open, truncation to a smaller size, renaming
//            onto an existing name, writing below the size a file had when it
//            was opened)
//   List   - opening and listing folders; reading the attributes of files
// Without Read and List an account can still examine folders (their
// attributes), so clients can change into folders and upload into them.
#ifndef TB_VFS_PERMS_H_
#define TB_VFS_PERMS_H_

namespace tb::vfs {

struct Perms {
  bool Read = false;
  bool Write = false;
  bool Delete = false;
  bool List = false;

  friend bool operator==(const Perms&, const Perms&) = default;
};

}  // namespace tb::vfs

#endif  // TB_VFS_PERMS_H_
