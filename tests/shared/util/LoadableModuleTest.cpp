/*
 * Loads real shared libraries into the test process and checks which functions LoadableModule
 * offers from them, what it logs and whether the library stays mapped afterwards. The helpers
 * build the path of a module variant, configure a LoadableModule for it and search the captured
 * log. A TestLogger is set up before each load, since the messages are part of what is checked.
 * The outcome also depends on state of the whole process, namely the libraries already mapped and
 * the working directory, so the tests give back the handles and the directory they take.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <dlfcn.h>
#include <sys/stat.h>

#include "TavricTestPaths.h"
#include "shared/LoggerTestSupport.h"
#include "shared/TestFiles.h"
#include "shared/util/LoadableModule.h"

namespace
{
    // "good" gives "test-codec-module-good.so" in the module directory. The other variants used
    // here each fail at a different step of the load.
    std::string modulePath(const char* variant)
    {
        return std::string(TAVRIC_TEST_MODULE_DIR) + "/test-codec-module-" + variant + ".so";
    }

    // Configured but not loaded yet, so that the caller can check the result of load().
    std::unique_ptr<LoadableModule> moduleOf(const std::string& file)
    {
        ConfigurationObjects::ExternalModule configuration;
        configuration.name = "test";
        configuration.file = file;
        auto module = std::make_unique<LoadableModule>();
        module->setConfiguration(configuration);
        return module;
    }

    // Whether the process still has the library mapped.
    bool resident(const std::string& file)
    {
        // RTLD_NOLOAD returns a handle only for a library that is already mapped and loads
        // nothing. A handle it does return counts as a reference, so without the dlclose the probe
        // itself would keep the library mapped.
        void* handle = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle != nullptr)
            ::dlclose(handle);
        return handle != nullptr;
    }

    // Gives the first line containing the text, or null. The line is copied into a static, so the
    // pointer outlives the logger, but the next successful search overwrites what it points to.
    const TestLogger::Line* lineWith(const TestLogger& logs, const std::string& text)
    {
        static TestLogger::Line found;
        for (const TestLogger::Line& line : logs.lines())
        {
            if (line.text.find(text) != std::string::npos)
            {
                found = line;
                return &found;
            }
        }
        return nullptr;
    }
}

TEST(LoadableModule, LoadFillsTheInterfaceBlockAndUnloadCloses)
{
    TestLogger logs;
    const std::string file = modulePath("good");
    const std::unique_ptr<LoadableModule> loaded = moduleOf(file);
    LoadableModule& module = *loaded;
    ASSERT_TRUE(module.load());
    EXPECT_TRUE(module.isLoaded());
    EXPECT_TRUE(logs.contains("entry called with a block of 513 bytes"));
    // The caller names the function type for the entry it asks for, so type and entry must belong
    // together.
    const auto initialize = module.entry<LoadableModule::InitializeModule>(LoadableModule::eoInitializeModule);
    ASSERT_NE(initialize, nullptr);
    EXPECT_EQ(initialize("{\"k\":1}"), 0);
    // The module's own log call came back through the host's callback under its tag.
    const TestLogger::Line* line = lineWith(logs, "initialized with {\"k\":1}");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->tag, "TestModule");
    EXPECT_EQ(line->level, ILogger::info);
    EXPECT_NE(module.entry<LoadableModule::DecodeCodec>(LoadableModule::eoDecodeCodec), nullptr);

    module.unload();
    EXPECT_FALSE(module.isLoaded());
    // After the unload no entry is handed out. The pointer obtained earlier leads into unmapped
    // code by then and must not be called.
    EXPECT_EQ(module.entry<LoadableModule::InitializeModule>(LoadableModule::eoInitializeModule), nullptr);
    EXPECT_FALSE(resident(file));
}

TEST(LoadableModule, EveryLoadFailureIsFatalAndLeavesNothingOpen)
{
    // The rows fail at successive steps: opening the library, finding its entry symbol, the entry
    // call itself, and an entry lacking in the block it filled. The expected text is a part of the
    // line and stops at "errno=", as the number after it is not compared.
    const struct
    {
        std::string file;
        std::string line;
    } rows[] = {
        {"/nonexistent/module.so", "dlopen('/nonexistent/module.so') failed, errno="},
        {modulePath("no-entry-symbol"), "cannot load symbol 'TavricLM_XVT', errno="},
        {modulePath("entry-fails"), "TavricLM_XVT() failed in '" + modulePath("entry-fails") + "'"},
        {modulePath("no-descriptor-entry"), "has no entry at offset 20"},
    };
    for (const auto& row : rows)
    {
        TestLogger logs;
        const std::unique_ptr<LoadableModule> module = moduleOf(row.file);
        EXPECT_FALSE(module->load()) << row.file;
        EXPECT_FALSE(module->isLoaded());
        const TestLogger::Line* line = lineWith(logs, row.line);
        ASSERT_NE(line, nullptr) << row.line;
        EXPECT_EQ(line->level, ILogger::fatal);
        EXPECT_EQ(line->tag, "Lm");
        // From the second row on the library had been opened before the failure, so load() has to
        // close it again.
        EXPECT_FALSE(resident(row.file)) << row.file;
    }
}

TEST(LoadableModule, ModuleFileWritableByOthersIsWarnedAbout)
{
    TestFiles::TempDir dir("tavric-module");
    ASSERT_TRUE(dir.valid());
    const std::string copy = dir.file("shared-module.so");
    std::filesystem::copy_file(modulePath("good"), copy);
    // An explicit chmod, because its mode is not reduced by the umask.
    ASSERT_EQ(::chmod(copy.c_str(), 0666), 0);
    TestLogger logs;
    // The mode leads to a warning only; the load still succeeds.
    EXPECT_TRUE(moduleOf(copy)->load());
    EXPECT_TRUE(logs.contains("module file '" + copy + "' is writable by group or others"));
}

// A bare name is what the loader finds on its search path (here: the module already mapped under that
// soname), not a file of the working directory: the warning is about the file that was mapped.
TEST(LoadableModule, TheWarningIsAboutTheFileTheLoaderMapped)
{
    const std::string bareName = "test-codec-module-good.so";
    TestFiles::TempDir dir("tavric-module");
    ASSERT_TRUE(dir.valid());
    const std::string writable = dir.file("shared-module.so");
    std::filesystem::copy_file(modulePath("good"), writable);
    ASSERT_EQ(::chmod(writable.c_str(), 0666), 0);
    {
        // Maps the copy first and holds it, so its soname answers the bare name. The copy's file
        // name differs from that soname, so the path in the warning can only come from what was
        // mapped.
        void* held = ::dlopen(writable.c_str(), RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(held, nullptr);
        TestLogger logs;
        EXPECT_TRUE(moduleOf(bareName)->load());
        EXPECT_TRUE(logs.contains("module file '" + writable + "' is writable by group or others"));
        ::dlclose(held);
    }

    // The other way round: a writable file of that name in the working directory, while the
    // loader maps the build's own module, which only its owner may write.
    struct stat built
    {};
    // A precondition of the last check: if the build left its module writable by others, a warning
    // would be right and the test would prove nothing.
    ASSERT_EQ(::stat(modulePath("good").c_str(), &built), 0);
    ASSERT_EQ(built.st_mode & (S_IWGRP | S_IWOTH), 0u);
    std::filesystem::copy_file(writable, dir.file(bareName));
    ASSERT_EQ(::chmod(dir.file(bareName).c_str(), 0666), 0);
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    void* held = ::dlopen(modulePath("good").c_str(), RTLD_LAZY | RTLD_LOCAL);
    TestLogger logs;
    // Stored instead of asserted here, because a failed assertion would leave the test before the
    // working directory is restored and the handle closed.
    const bool loaded = held != nullptr && moduleOf(bareName)->load();
    std::filesystem::current_path(before);
    if (held != nullptr)
        ::dlclose(held);
    EXPECT_TRUE(loaded);
    EXPECT_FALSE(logs.contains("is writable by group or others"));
}

TEST(LoadableModule, ModuleLevelsMapOntoTheLoggerAndTextIsNotFormattedTwice)
{
    // Levels 1 to 4 have a mapping of their own, with 2 and 4 both written as debug. The values 0
    // and 7 lie outside that range and are written as error.
    const struct
    {
        int moduleLevel;
        ILogger::Level written;
    } rows[] = {{1, ILogger::error}, {2, ILogger::debug}, {3, ILogger::info},
                {4, ILogger::debug}, {0, ILogger::error}, {7, ILogger::error}};
    for (const auto& row : rows)
    {
        // A new logger for each row, so that exactly one line is expected.
        TestLogger logs;
        evt_Logger(row.moduleLevel, "Mod", "level %d", row.moduleLevel);
        const auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u) << row.moduleLevel;
        EXPECT_EQ(lines[0].level, row.written) << row.moduleLevel;
        EXPECT_EQ(lines[0].tag, "Mod");
        EXPECT_TRUE(lines[0].text.ends_with("Mod: level " + std::to_string(row.moduleLevel))) << lines[0].text;
    }
    TestLogger logs;
    // The argument contains conversions itself. Formatted once, it appears as it is and "%d%%"
    // becomes "5%"; a second pass would take its %s and %n for conversions without arguments.
    evt_Logger(3, "Mod", "%s and %d%%", "100% sure %s %n", 5);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.lines()[0].text.ends_with("Mod: 100% sure %s %n and 5%")) << logs.lines()[0].text;
}
