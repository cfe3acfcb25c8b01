// The reasons that the system layer gives for a file it could not read or
// write, each written here once: the Windows and POSIX layers and the
// rewrite tell the same failure with the same words.
#pragma once

#include <string>

#include "file_identity.h"

// What failed, as the start of {what}：{system message}（{path}）.
extern const char* const CANNOT_OPEN;         // for reading
extern const char* const CANNOT_OPEN_HELD;    // another program holds it
extern const char* const CANNOT_OPEN_FOLDER;  // the folder of a rewrite
extern const char* const CANNOT_OPEN_FOR_WRITING;
extern const char* const CANNOT_READ_INFO;  // its status or id
extern const char* const READ_FAILED;
extern const char* const WRITE_FAILED;
extern const char* const CANNOT_FIND_TARGET;  // where the path leads
extern const char* const CANNOT_FIND_LINK_TARGET;
extern const char* const CANNOT_CREATE_TEMPORARY;
extern const char* const CANNOT_SET_LOOKS;  // the new file's attributes
extern const char* const CANNOT_REPLACE;
extern const char* const CANNOT_REPLACE_HELD;  // another program holds it

// The text of a failure of the system, as {what}：{system message}（{path}）.
std::string failure_reason(const char* what, const std::string& system_message,
                           const std::string& path);

// The system message of an error that the system has no text for.
std::string unknown_system_error(unsigned long error);

// The reason given for something that is not a regular file (file_kind): it is
// never read nor written.
std::string not_regular_reason(file_kind kind, const std::string& path);

// The reason given when the file at `path` is another one, or was written,
// after it was read: nothing is written then.
std::string changed_meanwhile(const std::string& path);

// The reason given when another program wrote to a file while it was
// written in place.
std::string changed_while_written(const std::string& path);

// The reason given when a write in place failed and the original bytes could
// not be put back either: the file may be damaged, and they are kept at
// `saved_path` ("" when even that failed).
std::string restore_failed_reason(const std::string& write_failure,
                                  const std::string& saved_path);

// Added to a reason when the temporary file at `path` could not be removed.
std::string temporary_left(const std::string& path);

// Where the original bytes of a file written in place are kept when putting
// them back failed: beside it, under a name that does not end in ".ini".
// An earlier copy is never overwritten: attempt n > 0 gives another name.
std::string saved_original_path(const std::string& path, int attempt);
