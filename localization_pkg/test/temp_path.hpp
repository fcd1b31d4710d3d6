// A scratch file name of this test process's own: ctest runs the cases of one executable as
// parallel processes, and two of them writing one fixed name read each other's half-written file.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

inline std::string temp_path(const std::string& name)
{
  return ::testing::TempDir() + "zf_" + std::to_string(::getpid()) + "_" + name;
}
