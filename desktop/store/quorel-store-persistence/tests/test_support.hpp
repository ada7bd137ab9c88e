#pragma once

// Temporary folders and the fixture project for the database tests.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "quorel_store/model.hpp"

namespace quorel_store_persistence::testing {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorel-persistence-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// tests/data/project.json: every table, every JSON column kind, optional
// values present and absent, and fields that are never saved.
inline quorel_store::Project fixture_project() {
    auto read = quorel_store::from_json_text<quorel_store::Project>(
        file_bytes(std::string(QUOREL_TEST_DATA_DIR) + "/project.json"));
    EXPECT_TRUE(read.has_value()) << read.error().to_string();
    return read.value_or(quorel_store::Project::initial());
}

// What a load gives back of `project`: the saved fields, every other field
// at its starting value.
inline quorel_store::Project persisted_part(const quorel_store::Project& project) {
    quorel_store::Project out = quorel_store::Project::initial();
    out.id = project.id;
    out.name = project.name;
    out.scenes = project.scenes;
    out.sources = project.sources;
    out.medias = project.medias;
    for (auto& [id, scene] : out.scenes) {
        scene.last_script_update.reset();
    }
    for (auto& [id, source] : out.sources) {
        source.binded_source.reset();
    }
    for (auto& [id, media] : out.medias) {
        media.location.reset();
    }
    return out;
}

}  // namespace quorel_store_persistence::testing
