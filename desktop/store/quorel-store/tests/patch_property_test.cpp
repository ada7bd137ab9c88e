// Random states and random patches of every domain: a patch that does not mix
// a whole map or list with its operations is undone by its inverse, redone by
// the inverse's inverse, and reads back from its JSON text unchanged; whether
// it marks its project as needing a save follows its domain.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_random.hpp"
#include "quorel_store/model_patches.hpp"

namespace quorel_store {
namespace {

constexpr std::size_t kDomains = Scope::kAlternatives;

// Which domains' patches mark their project as needing a save: never, as soon
// as they change anything, or for some of their fields (told by the table
// tests of persistence).
enum class Saved { Never, AnyChange, SomeFields };
constexpr Saved kSaved[kDomains] = {
    Saved::Never,     Saved::Never,      Saved::Never,      Saved::Never,      Saved::Never,
    Saved::Never,     Saved::Never,      Saved::Never,      Saved::Never,      Saved::Never,
    Saved::Never,     Saved::Never,      Saved::Never,      Saved::SomeFields, Saved::SomeFields,  // Project, Scene
    Saved::AnyChange, Saved::AnyChange,  Saved::SomeFields, Saved::AnyChange,  Saved::AnyChange,   // Take .. Segment
    Saved::Never,     Saved::SomeFields, Saved::Never,      Saved::Never,      Saved::Never,       // Source .. Account
};

TEST(PatchProperty, InverseRestoresAndItsInverseRedoes) {
    std::vector<int> applied(kDomains, 0);
    for (std::uint64_t seed = 0; seed < 80; ++seed) {
        Random random(seed);
        Root root = Root::initial();
        randomize(random, root);
        for (std::size_t domain = 0; domain < kDomains; ++domain) {
            const auto patch = random_patch(random, root, domain);
            if (!patch.has_value()) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << "seed " << seed << ": " << debug_text(*patch));
            ASSERT_EQ(patch->kind.index(), domain);

            // A patch that sets no field is its tag alone.
            const bool changes = to_tree_text(patch->kind).find(',') != std::string::npos;
            switch (kSaved[domain]) {
                case Saved::Never: EXPECT_FALSE(patch->kind.affects_persistence()); break;
                case Saved::AnyChange: EXPECT_EQ(patch->kind.affects_persistence(), changes); break;
                case Saved::SomeFields: EXPECT_TRUE(changes || !patch->kind.affects_persistence()); break;
            }

            // The patch travels as JSON text to the pages and the playback service.
            auto read = from_json_tree<GenericPatch>(to_json_tree(*patch));
            ASSERT_TRUE(read.has_value()) << read.error().to_string();
            EXPECT_EQ(*read, *patch);

            const Root before = root;
            auto inverse = root.apply_patch(*patch);
            ASSERT_TRUE(inverse.has_value()) << inverse.error().message;
            ASSERT_TRUE(inverse->has_value());
            EXPECT_EQ((*inverse)->scope, patch->scope);
            const Root after = root;

            auto redo = root.apply_patch(**inverse);
            ASSERT_TRUE(redo.has_value()) << redo.error().message;
            ASSERT_TRUE(redo->has_value());
            ASSERT_EQ(root, before);

            ASSERT_TRUE(root.apply_patch(**redo).has_value());
            ASSERT_EQ(root, after);
            ++applied[domain];
        }
    }
    // Every domain met records to change often enough to count.
    for (std::size_t domain = 0; domain < kDomains; ++domain) {
        EXPECT_GE(applied[domain], 10) << "domain " << domain;
    }
}

}  // namespace
}  // namespace quorel_store
