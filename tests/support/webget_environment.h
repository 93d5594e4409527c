// The runtime the web getter needs in a test program: threads, the main
// event queue and the notification center, brought up once for the program.
#pragma once

#include <gtest/gtest.h>

#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webget.h"

class WebGetEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    Thread_Init();
    EventQueue_InitGlobal();
    ASSERT_TRUE(NotificationCenter_Init());
    ASSERT_TRUE(WebGet_Init());
  }
  void TearDown() override {
    WebGet_Uninit();
    NotificationCenter_Uninit();
    EventQueue_Flush(nullptr);
    EventQueue_UninitGlobal();
    Thread_Uninit();
  }
};
