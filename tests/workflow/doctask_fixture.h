// Runs one document task from a real YAML workflow with its "read" and
// "notRead" outcomes wired to reporting Probes, and gathers what a case
// checks: the outcome that ran, the result, the status the task published
// and its log. Written files are read back by python3 as an independent
// reader.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/python_tool.h"
#include "tests/support/tasklib_fixture.h"
#include "workflow/taskwebrequest.h"

struct DocRun {
  std::string ran;    // "read", "notRead" or ""
  std::string result; // the event's result description
  std::string status; // every status payload the task sent, joined by " "
};

struct DocTaskFixture : TaskLibFixture {
  int serial = 0;

  // A failed fetch is retried at once: the cases wait for no timer.
  void SetUp() override { TaskWebRequest_SetRetryWaitFactor(0); }
  void TearDown() override {
    TaskWebRequest_SetRetryWaitFactor(1);
    TaskLibFixture::TearDown();
  }

  // Loads one task (args: YAML flow-mapping entries) with its outcomes wired
  // to reporting Probes; its name.
  std::string LoadTask(const std::string &type, const std::string &args) {
    std::string name = "doc" + std::to_string(serial++);
    std::string yaml = name + ": {type: " + type + ", " + args +
                       ", read: readProbe, notRead: notReadProbe}\n"
                       "readProbe: {type: Probe, report: read}\n"
                       "notReadProbe: {type: Probe, report: notRead}\n";
    EXPECT_TRUE(flow->Load(yaml)) << yaml.substr(0, 300);
    return name;
  }

  DocRun RunLoaded(const std::string &name) {
    size_t notes = harness.notes_.size();
    DocRun run;
    run.result = flow->Run(name.c_str());
    for (const std::string &report : ProbeReports(harness, notes)) run.ran += report;
    for (size_t i = notes; i < harness.notes_.size(); i++) {
      const NoteRecord &note = harness.notes_[i];
      if (note.type == "Task" && note.notification == "Status") run.status += note.info + " ";
    }
    return run;
  }

  DocRun RunTask(const std::string &type, const std::string &args) {
    return RunLoaded(LoadTask(type, args));
  }

  // Checks the result: success or the error id.
  static void ExpectResult(const DocRun &run, const std::string &error) {
    if (error.empty())
      EXPECT_NE(run.result.find("successful:true"), std::string::npos) << run.result;
    else
      EXPECT_NE(run.result.find(error), std::string::npos) << run.result;
  }

  // Runs python3 with the file as its argument; its standard output.
  static std::string PythonRead(const std::string &script, const std::string &path) {
    std::string out;
    EXPECT_TRUE(Python_Run(script, {path}, "", &out)) << script << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::string Path(const std::string &name) const { return harness.home.Join(name); }
};

// A YAML double-quoted scalar of a path.
inline std::string Quoted(const std::string &text) { return "\"" + text + "\""; }
