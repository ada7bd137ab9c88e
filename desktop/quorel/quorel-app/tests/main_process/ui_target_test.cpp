#include "quorel/process/main/ui_target.hpp"

#include <variant>

#include <gtest/gtest.h>

namespace {

using quorel::process::main::UiTarget;
using quorel_window::window::WindowSource;

TEST(UiTargetTest, ParsesOnlyTheExactNames) {
    EXPECT_EQ(quorel::process::main::parse_ui_target("bundled"), UiTarget::Bundled);
    EXPECT_EQ(quorel::process::main::parse_ui_target("dev"), UiTarget::Dev);
    for (const char* text : {"Dev", "Bundled", "", " dev", "development"}) {
        EXPECT_FALSE(quorel::process::main::parse_ui_target(text)) << text;
    }
}

TEST(UiTargetTest, ResolvesToTheUiFolderBesideTheExecutableOrTheDevServer) {
    auto bundled = quorel::process::main::resolve_bundled("/opt/quorel/bin/quorel");
    ASSERT_TRUE(bundled);
    EXPECT_EQ(std::get<WindowSource::Bundle>(bundled->value).folder, "/opt/quorel/bin/resources/ui");
    auto no_parent = quorel::process::main::resolve_bundled("quorel");
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error(), "Failed to get parent directory");

    auto dev = quorel::process::main::resolve(UiTarget::Dev);
    ASSERT_TRUE(dev);
    EXPECT_EQ(std::get<WindowSource::Url>(dev->value).url, "http://localhost:34256/");

    const std::string shown = quorel::process::main::display(UiTarget::Bundled);
    EXPECT_TRUE(shown.starts_with("Bundled (Ok(Bundle(\"/")) << shown;
    EXPECT_TRUE(shown.ends_with("/resources/ui\")))")) << shown;
    EXPECT_EQ(quorel::process::main::display(UiTarget::Dev), "Dev (Ok(Url(\"http://localhost:34256/\")))");
}

// The folder name is the user's: it may not add markup to the page.
TEST(UiTargetTest, MissingUiPageSaysWhereAndWhatElseWithTheFolderEscaped) {
    const std::string page = quorel::process::main::missing_ui_page("/opt/<b>a&b\"/resources/ui");
    EXPECT_NE(page.find("No UI found: &quot;/opt/&lt;b&gt;a&amp;b\\&quot;/resources/ui&quot; holds no index.html."),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("--ui dev"), std::string::npos);
    EXPECT_NE(page.find("http://localhost:34256/"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
}

}  // namespace
