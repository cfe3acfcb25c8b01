#include "report.h"

#include <deque>

#include "output.h"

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

struct line_slot {
  std::string text;  // "" when not even the line could be made
  bool ready;
};

namespace {

std::deque<line_slot> waiting;  // lines not printed yet, in file order

// Prints the lines at the front that are ready.
void print_ready() {
  while (!waiting.empty() && waiting.front().ready) {
    try {
      if (!waiting.front().text.empty()) print_line(waiting.front().text);
    } catch (...) {
      // Out of memory for the line: it is lost, the order is not.
    }
    waiting.pop_front();
  }
}

}  // namespace

void print_in_turn(const std::string& line) {
  if (waiting.empty()) {
    print_line(line);
    return;
  }
  waiting.push_back({line, true});
}

// Deque elements stay where they are: the place is its address.
line_slot* hold_line() {
  waiting.push_back({std::string(), false});
  return &waiting.back();
}

void fill_line(line_slot* slot, std::string text) {
  slot->text = std::move(text);
  slot->ready = true;
  print_ready();
}

size_t lines_waiting() { return waiting.size(); }
