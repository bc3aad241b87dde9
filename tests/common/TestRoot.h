// A fresh platform root for one test: its own drive C:, registry and machine model.
#pragma once

#include <dwplatform/testing.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace commontest {

class TestRoot : public ::testing::Test {
protected:
    void SetUp() override { root_ = std::make_unique<dwplatform::testing::ScopedPlatformRoot>(); }
    void TearDown() override { root_.reset(); }

    void WriteBytes(const std::wstring& windowsPath, const std::string& bytes) const {
        root_->WriteFile(windowsPath, bytes);
    }
    std::string ReadBytes(const std::wstring& windowsPath) const {
        return root_->ReadFile(windowsPath).value_or("");
    }
    void MakeFolder(const std::wstring& windowsPath) const {
        std::filesystem::create_directories(root_->UnixPath(windowsPath));
    }

    std::unique_ptr<dwplatform::testing::ScopedPlatformRoot> root_;
};

}  // namespace commontest
