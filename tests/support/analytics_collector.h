// The python3 analytics collector (analytics_collector.py) as a child
// process: it records every POST it gets and answers as the test tells it.
#pragma once

#include <string>
#include <vector>

#include "tests/support/python_tool.h"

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
  std::string Url() const { return server_.Url("/events"); }
  // "ok", "status:503", "hang", "garbage".
  void SetMode(const std::string &mode);
  // Lets a held ("hang") request end without an answer.
  void Release();
  std::vector<CollectorRecord> Records() const;
  // Waits (a bound, not a timing check) until count requests were recorded.
  bool WaitForRecords(size_t count) const;

private:
  std::string folder_;
  PythonServer server_;
};
