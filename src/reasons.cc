/*
 * Builds the Chinese texts that tell why a file was not read or written. The functions only join
 * strings and touch no file, so callers pass in the system's message and the paths, and some
 * results are fed into others to form one longer reason.
 */
#include "reasons.h"

const char* const CANNOT_OPEN = "无法打开文件";
const char* const CANNOT_OPEN_HELD = "无法打开文件，另一个程序正在使用它";
const char* const CANNOT_OPEN_FOLDER = "无法打开文件夹";
const char* const CANNOT_OPEN_FOR_WRITING = "无法打开文件进行写入";
const char* const CANNOT_READ_INFO = "无法读取文件信息";
const char* const READ_FAILED = "读取文件失败";
const char* const WRITE_FAILED = "写入文件失败";
const char* const CANNOT_FIND_TARGET = "无法找到文件的实际位置";
const char* const CANNOT_FIND_LINK_TARGET = "无法找到链接指向的文件";
const char* const CANNOT_CREATE_TEMPORARY = "无法创建临时文件";
const char* const CANNOT_SET_LOOKS = "无法设置临时文件的属性或权限";
const char* const CANNOT_REPLACE = "无法替换文件";
const char* const CANNOT_REPLACE_HELD = "无法替换文件，另一个程序正在使用它";

std::string failure_reason(const char* what, const std::string& system_message,
                           const std::string& path) {
  return std::string(what) + "：" + system_message + "（" + path + "）";
}

std::string unknown_system_error(unsigned long error) {
  return "系统错误 " + std::to_string(error);
}

std::string not_regular_reason(file_kind kind, const std::string& path) {
  // Tested in turn; a kind that matches none of the four, even a regular one, gets the last text.
  const char* what = kind == KIND_FOLDER ? "这是一个文件夹"
                     : kind == KIND_FIFO ? "这是一个命名管道（FIFO）"
                     : kind == KIND_SOCKET ? "这是一个套接字"
                     : kind == KIND_DEVICE ? "这是一个设备"
                                           : "这是一个特殊文件";
  return std::string("不是普通文件：") + what + "（" + path + "）";
}

std::string changed_meanwhile(const std::string& path) {
  return "文件在读取之后被改动或被另一个文件取代，没有写入（" + path + "）";
}

std::string changed_while_written(const std::string& path) {
  return "文件在写入时被另一个程序改动，现在的内容不是本程序写入的（" + path +
         "）";
}

std::string restore_failed_reason(const std::string& write_failure,
                                  const std::string& saved_path) {
  // The write failure comes first and the saved path last, with nothing after it: the rewrite test
  // matches the end of a reason against this text.
  return write_failure + "；恢复原内容也失败，文件可能已损坏，" +
         (saved_path.empty() ? std::string("原内容未能另存")
                             : "原内容已另存为 " + saved_path);
}

std::string temporary_left(const std::string& path) {
  // Starts with a separator because it is appended to a finished reason.
  return "；临时文件未能删除：" + path;
}

std::string saved_original_path(const std::string& path, int attempt) {
  // Attempt 0 adds no number and attempt 1 adds "-2", so a.ini gives a.ini.inirefresh-original,
  // then a.ini.inirefresh-original-2.
  return path + ".inirefresh-original" +
         (attempt == 0 ? std::string() : "-" + std::to_string(attempt + 1));
}
