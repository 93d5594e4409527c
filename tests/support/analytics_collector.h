// The python3 analytics collector (analytics_collector.py) as a child
// process: it records every POST it gets and answers as the test tells it.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

struct CollectorRecord {
  std::string key;  // X-Api-Key; "" when absent
  std::string type; // Content-Type
  std::string body;
  std::string answer;
  int events = -1; // elements of the posted array; -1 when the body is no JSON array
};

class AnalyticsCollector {
public:
  explicit AnalyticsCollector(const std::string &folder);
  ~AnalyticsCollector();
  AnalyticsCollector(const AnalyticsCollector &) = delete;
  AnalyticsCollector &operator=(const AnalyticsCollector &) = delete;

  bool Start();
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/events"; }
  // "ok", "status:503", "hang", "garbage".
  void SetMode(const std::string &mode);
  // Lets a held ("hang") request end without an answer.
  void Release();
  std::vector<CollectorRecord> Records() const;
  // Waits (a bound, not a timing check) until count requests were recorded.
  bool WaitForRecords(size_t count) const;

private:
  std::string folder_;
  int port_ = 0;
  pid_t pid_ = -1;
};
