#include "report.h"

const char* const STOPPED = "运行被中断，这个文件没有改动";
const char* const OUT_OF_MEMORY = "内存不足，无法处理这个文件";
const char* const INTERNAL_ERROR = "内部错误";
const char* const RUN_CUT_SHORT = "运行被中断，其余文件没有处理";

std::string search_line(const std::string& base_dir) {
  return "搜索目录: " + base_dir;
}

std::string updated_line(const std::string& file_path) {
  return "已更新: " + file_path;
}

std::string unchanged_line(const std::string& file_path) {
  return "无更改: " + file_path;
}

std::string missing_line(const std::string& file_path) {
  return "文件不存在: " + file_path;
}

std::string failure_line(const std::string& file_path,
                         const std::string& reason) {
  return "处理失败 [" + file_path + "]: " + reason;
}

std::string summary_line(unsigned long long found_files,
                         unsigned long long processed_count) {
  return "搜索完成！找到 " + std::to_string(found_files) + " 个INI文件，处理了 " +
         std::to_string(processed_count) + " 个文件";
}
