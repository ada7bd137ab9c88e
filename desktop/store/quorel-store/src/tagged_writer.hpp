#pragma once

// For the generated writers of variants that hold a record.

#include <cstdint>
#include <string>
#include <utility>
#include <string_view>

#include "quorel_json/write.hpp"

namespace quorel_store {

// Writes a variant that holds one record: the record's object gains the tag
// member, written first.
class TaggedWriter final : public quorel_json::Writer {
public:
    TaggedWriter(quorel_json::Writer& inner, std::string_view tag_member, std::string_view tag)
        : inner_(inner), tag_member_(tag_member), tag_(tag) {}

    void null() override { inner_.null(); }
    void boolean(bool value) override { inner_.boolean(value); }
    void u64(std::uint64_t value) override { inner_.u64(value); }
    void i64(std::int64_t value) override { inner_.i64(value); }
    void f64(double value) override { inner_.f64(value); }
    void f32(float value) override { inner_.f32(value); }
    void string(std::string_view value) override { inner_.string(value); }
    void begin_object(std::size_t size) override;
    void key(std::string_view name) override { inner_.key(name); }
    void end_object() override { inner_.end_object(); }
    void begin_array(std::size_t size) override { inner_.begin_array(size); }
    void end_array() override { inner_.end_array(); }
    void refuse(std::string message) override { inner_.refuse(std::move(message)); }

private:
    quorel_json::Writer& inner_;
    std::string_view tag_member_;
    std::string_view tag_;
    bool tagged_ = false;
};

}  // namespace quorel_store
