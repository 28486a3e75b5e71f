// What the settings store needs from the C runtime: the environment, one
// directory level and a file replaced whole. Kept here so that the store
// itself has no platform #ifdefs.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace platform {

// The value of an environment variable; empty optional when it is not set (a
// variable set to "" yields an empty string, not an empty optional).
std::optional<std::string> environmentVariable(const char* name);

// Creates one directory (no parents), mode 0755 where modes exist. False when
// it could not be created, which includes the directory existing already.
bool makeDirectory(const std::string& path);

// Replaces the file at `path` with `content` in one step: the bytes go to a
// new file of a unique name in the same folder, reach the disk, and that file
// is renamed over `path`. A reader sees the old file or the new one, never a
// part of either. On failure, with the reason, the old file is as it was and
// no temporary file is left behind. A symbolic link is followed, so the file
// it names is replaced and the link stays. Written as a text file: on Windows
// each \n becomes \r\n.
//
// A new file takes the old one's permissions, or else the umask's; one that
// others are meant to read (a status for a monitor running as another user)
// is made readable by everyone whatever the umask of a hardened service.
enum class FileReaders { AsBefore, Everyone };
bool replaceFileAtomically(const std::string& path, const std::string& content,
                           std::string& error, FileReaders readers = FileReaders::AsBefore);

// An input that is heard as it happens rather than a recording: a URL that
// ffmpeg reads (a scheme such as http://, rtsp://, udp://, tcp://, srt://,
// rtp://, except file://), or on POSIX a FIFO or a character device, on
// Windows a named pipe (\\.\pipe\...). A regular file, anything else, and
// a path that does not exist are not live.
bool inputIsLive(const std::string& path);

// Opens a regular file to read its bytes. Null, at once, for anything else:
// a FIFO or a device (whose open could wait for a writer), a directory, or a
// path that cannot be opened.
std::FILE* openRegularFile(const std::string& path);

}  // namespace platform
