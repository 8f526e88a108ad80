// Writing through symbolic links in shared folders: the rule of
// fs.protected_symlinks, applied whether or not the system enforces it, to
// every link along the path of the archive and of the report. In a sticky
// folder that others can write to, a link is followed only when it belongs
// to the user or to the folder's owner.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "TempDir.h"
#include "ZipBuilder.h"
#include "job/RepairJob.h"
#include "job/RunFiles.h"

using namespace ZipTest;
namespace fs = std::filesystem;

namespace {

const TOnFileFoundEvent NoHandler;

struct TLinkCase {
    const char* Name;
    mode_t FolderMode;
    uid_t FolderOwner;
    uid_t LinkOwner;
    bool Followed;
};

class RepairFileThroughLink : public testing::TestWithParam<TLinkCase> {};

constexpr uid_t Other = 4242;

}  // namespace

TEST_P(RepairFileThroughLink, IsFollowedOnlyWhereTheProtectedLinksRuleAllows) {
    const TLinkCase& Case = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a link to another user needs root";
    }
    TTempDir Dir;
    const std::string Input = Archive({TEntry{}});
    TTempDir::WriteFile(Dir / "in.zip", Input);
    fs::create_directory(Dir / "private");
    TTempDir::WriteFile(Dir / "private/target.zip", "the target");
    fs::create_directory(Dir / "shared");
    const std::string Shared = Dir / "shared";
    ASSERT_EQ(::chmod(Shared.c_str(), Case.FolderMode), 0);
    ASSERT_EQ(::chown(Shared.c_str(), Case.FolderOwner, 0), 0);
    const std::string Link = Dir / "shared/out.zip";
    fs::create_symlink(Dir / "private/target.zip", Link);
    ASSERT_EQ(::lchown(Link.c_str(), Case.LinkOwner, 0), 0);
    // A link of the user's own that leads to the first: the rule holds for
    // every link of a chain.
    fs::create_symlink(Link, Dir / "mine.zip");
    // A link to the folder, in the middle of the path: the rule holds for
    // every component.
    const std::string FolderLink = Dir / "shared/folder";
    fs::create_directory_symlink(Dir / "private", FolderLink);
    ASSERT_EQ(::lchown(FolderLink.c_str(), Case.LinkOwner, 0), 0);

    const std::string Refused =
        ": it is a symbolic link in a sticky folder that others can "
        "write to, owned by neither you nor the folder's owner";
    for (const std::string& Output : {Link, Dir / "mine.zip", FolderLink + "/target.zip"}) {
        SCOPED_TRACE(Output);
        TTempDir::WriteFile(Dir / "private/target.zip", "the target");
        std::string Message = "no failure";
        try {
            RepairFile(Dir / "in.zip", Output, NoHandler);
        } catch (const Exception& Error) {
            Message = Error.Message();
        }
        TRunPaths Report;
        Report.Report = Output;
        std::string ReportMessage = CheckRunFiles(Report).All;
        if (ReportMessage.empty()) {
            ReportMessage = "no failure";
        }
        if (Case.Followed) {
            EXPECT_EQ(Message, "no failure");
            EXPECT_EQ(ReportMessage, "no failure");
            EXPECT_EQ(TTempDir::ReadFile(Dir / "private/target.zip"), Repair(Input).Output);
        } else {
            EXPECT_EQ(Message, "Cannot create file " + Output + Refused);
            EXPECT_EQ(ReportMessage, "Cannot create file " + Output + Refused);
            EXPECT_EQ(TTempDir::ReadFile(Dir / "private/target.zip"), "the target");
        }
        EXPECT_TRUE(fs::is_symlink(Link));
        EXPECT_EQ(std::distance(fs::directory_iterator(Dir / "private"), {}), 1);
        EXPECT_EQ(std::distance(fs::directory_iterator(Dir / "shared"), {}), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Owners, RepairFileThroughLink,
    testing::Values(TLinkCase{"OthersLinkInStickyTmp", 01777, 0, Other, false},
                    TLinkCase{"OwnLinkInStickyTmp", 01777, 0, 0, true},
                    TLinkCase{"FolderOwnersLinkInStickyTmp", 01777, Other, Other, true},
                    TLinkCase{"OthersLinkInPlainSharedFolder", 0777, 0, Other, true},
                    TLinkCase{"OthersLinkInStickyPrivateFolder", 01755, 0, Other, true}),
    [](const auto& Info) { return std::string(Info.param.Name); });
