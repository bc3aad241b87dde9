#include <brenhall/Exceptions.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using brenhall::BhException;
using brenhall::BhFileException;

TEST(ExceptionsTest, Descriptions) {
    struct Case {
        std::string message;
        std::int32_t code;
        std::string expected;
    };
    const Case cases[] = {
        {"HexToString exception", 0, "BhException: HexToString exception: 0"},
        {"", 5, "BhException: 5"},
        {"Invalid file content", -1, "BhException: Invalid file content: -1"},
        {"x", INT32_MIN, "BhException: x: -2147483648"},
    };
    for (const auto& c : cases) {
        const BhException e(c.message, c.code);
        EXPECT_EQ(e.GetDescription(), c.expected);
        EXPECT_STREQ(e.what(), c.expected.c_str());
        EXPECT_EQ(e.GetName(), "BhException");
        EXPECT_EQ(e.GetCode(), c.code);
    }
}

TEST(ExceptionsTest, FileExceptionNamesThePath) {
    const BhFileException e(L"C:\\data\\7.dat", "File not exists", 2);
    EXPECT_EQ(e.GetDescription(), "File Exception: C:\\data\\7.dat: File not exists: 2");
    EXPECT_EQ(e.GetName(), "File Exception");
    EXPECT_EQ(e.GetPath(), L"C:\\data\\7.dat");
    EXPECT_EQ(e.GetDetails(), ": File not exists: 2");
}

TEST(ExceptionsTest, FileExceptionCodeZeroTakesTheLastError) {
    struct Case {
        DWORD lastError;
        std::int32_t code;
        std::int32_t expected;
    };
    const Case cases[] = {{5, 0, 5}, {0, 0, 0}, {32, -1, -1}, {32, 3, 3}};
    for (const auto& c : cases) {
        SetLastError(c.lastError);
        const BhFileException e(L"f", "m", c.code);
        EXPECT_EQ(e.GetCode(), c.expected);
        EXPECT_EQ(e.GetDescription(), "File Exception: f: m: " + std::to_string(c.expected));
    }
}

TEST(ExceptionsTest, UnrepresentablePathCharactersAreReplacedOnlyInTheDescription) {
    const std::wstring path = L"C:\\\u4E2D\u00E9.dat";  // the ideograph is not in the ANSI page
    const BhFileException e(path, "Can't open", 5);
    EXPECT_EQ(e.GetPath(), path);
    EXPECT_EQ(e.GetDescription(), "File Exception: C:\\?\xE9.dat: Can't open: 5");
}

TEST(ExceptionsTest, CopiesAndPolymorphicCatch) {
    try {
        throw BhFileException(L"p", "m", 7);
    } catch (const BhException& e) {
        EXPECT_EQ(e.GetName(), "File Exception");
        EXPECT_EQ(std::string(e.what()), "File Exception: p: m: 7");
        EXPECT_NE(e.GetTypeName(), BhException("", 0).GetTypeName());
        const BhException sliced = e;  // a copy of the base keeps the composed text
        EXPECT_EQ(sliced.GetDescription(), "File Exception: p: m: 7");
    }
    const BhFileException original(L"p", "m", 7);
    const BhFileException copy = original;
    EXPECT_EQ(copy.GetDescription(), original.GetDescription());
    EXPECT_EQ(copy.GetPath(), L"p");
}

TEST(CriticalSectionTest, ReentrantAndNullGuard) {
    brenhall::CriticalSection section;
    {
        brenhall::CriticalSectionLocker outer(&section);
        brenhall::CriticalSectionLocker inner(&section);  // must not block the owner
    }
    brenhall::CriticalSectionLocker none(nullptr);
}

TEST(CriticalSectionTest, GuardReleasesOnException) {
    brenhall::CriticalSection section;
    try {
        brenhall::CriticalSectionLocker guard(&section);
        throw BhException("boom", 0);
    } catch (const BhException&) {
    }
    // Another thread can take the lock only if the guard released it.
    std::atomic<bool> taken{false};
    std::thread other([&] {
        brenhall::CriticalSectionLocker guard(&section);
        taken = true;
    });
    other.join();
    EXPECT_TRUE(taken);
}

TEST(CriticalSectionTest, ExcludesOtherThreads) {
    brenhall::CriticalSection section;
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 5000; ++i) {
            brenhall::CriticalSectionLocker guard(&section);
            const long value = counter;
            std::this_thread::yield();
            counter = value + 1;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 10000);
}

}  // namespace
