/*
 * Runs verify_bundle against bundles built fresh by the fixture and checks the result. A default
 * bundle and a richer one must verify, the aggregate hash is recomputed by hand, and links are
 * judged by where they lead. A table of corruptions is applied one at a time, each to its own new
 * bundle, and every case must be refused with its listed error code and, where one is given, its
 * exact message. Several rows put two faults in one bundle, so the expected code also shows which
 * check runs first.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/bundle.hpp"
#include "bundle_fixture.hpp"
#include "base/digest.hpp"
#include "test_files.hpp"

namespace brelix {
namespace {

namespace fs = std::filesystem;
using testing::BuiltBundle;
using testing::read_file;
using testing::write_file;

// The file is parsed as ordered_json, so key order survives the rewrite, and it is written back
// indented by two. Its bytes change, so any digest listed for it elsewhere stops matching unless
// that manifest is rebuilt too.
void edit_json(const fs::path& path, const std::function<void(nlohmann::ordered_json&)>& edit) {
  auto value = nlohmann::ordered_json::parse(read_file(path));
  edit(value);
  write_file(path, value.dump(2));
}

// ASCII letters are raised byte by byte, and the cast to unsigned char keeps toupper defined for
// bytes above 127. It turns a valid lowercase hex digest into the same value in uppercase, which
// verification must refuse.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Each test gets its own TempDir. make builds a bundle inside it, from the default spec unless one
// is passed.
class VerifyBundleTest : public ::testing::Test {
 protected:
  BuiltBundle make(const testing::BundleSpec& spec = {}) { return testing::make_bundle(dir_.path(), spec); }
  testing::TempDir dir_;
};

// The default spec lists 13 files. An embedded bundle that verifies has no content key id and
// gives back the root and metadata it was built from.
TEST_F(VerifyBundleTest, SmallestBundleHasThirteenFilesAndVerifies) {
  const BuiltBundle bundle = make();
  EXPECT_EQ(bundle.metadata.files.size(), 13u);
  auto verified = bundle.verify();
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->root, bundle.root);
  EXPECT_EQ(verified->origin, BundleOrigin::embedded);
  EXPECT_FALSE(verified->content_key_id);
  EXPECT_EQ(verified->metadata, bundle.metadata);
}

// Each listed file adds its path, a NUL, its decimal size, a NUL, its content and a NUL to the
// hash input. For example, "a"/"xy" gives 2+2+3 = 7 bytes and "b/c"/"z" gives 4+2+2 = 8, so 15 in
// all. The literal is split into adjacent pieces so that "\0" followed by a digit is not read as
// one octal escape. The explicit length is needed because the text holds NULs.
TEST_F(VerifyBundleTest, AggregateHashIsOverPathsSizesAndContents) {
  // Two listed files "a" = "xy" and "b/c" = "z" hash these 15 bytes.
  const std::string input("a\0" "2\0" "xy\0" "b/c\0" "1\0" "z\0", 15);
  // The incremental Sha256 and the one-shot sha256_hex must give the same digest for the same
  // bytes.
  Sha256 expected;
  expected.update(input);
  EXPECT_EQ(expected.finish_hex(), sha256_hex(input));

  // The fixture's manifest hash is recomputed independently from the files.
  const BuiltBundle bundle = make();
  // The files are fed in manifest order, because the manifest's order is the order the aggregate
  // hash covers. Sizes are taken from the bytes actually read, not from the manifest.
  Sha256 aggregate;
  for (const auto& file : bundle.metadata.files) {
    const std::string content = read_file(bundle.root / file.path);
    aggregate.update(file.path + std::string(1, '\0') + std::to_string(content.size()) + std::string(1, '\0') +
                     content + std::string(1, '\0'));
  }
  EXPECT_EQ(aggregate.finish_hex(), bundle.metadata.plugin_bundle_sha256);
}

// Three skill names are in play: demo from the default bundle, plus alpha and beta-2 added here.
// The resources sit in nested folders, so the count goes by skill directories, not by files.
TEST_F(VerifyBundleTest, BundleWithSeveralSkillsAndFoldersVerifies) {
  testing::BundleSpec spec;
  spec.extra_files = {
      {"plugins/brelix/skills/alpha/references/guide.md", "guide"},
      {"plugins/brelix/skills/alpha/assets/img/deep/logo.png", "png"},
      {"plugins/brelix/skills/beta-2/scripts/run.sh", "#!/bin/sh\n"},
      {"claude-project/docs/notes.md", "notes"},
      {"claude-project/.gitignore", "*.tmp\n"},
  };
  // Any file in the spec makes the fixture rebuild the skills, project and bundle manifests, so
  // the bundle stays consistent.
  const BuiltBundle bundle = make(spec);
  auto verified = bundle.verify();
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->metadata.source.skill_count, 3u);
  EXPECT_EQ(verified->metadata.claude_project.file_count, 3u);
}

// A FIFO blocks a read-only open until a writer appears. verify returning at all therefore shows
// that files not in the manifest are never opened.
TEST_F(VerifyBundleTest, UnlistedFileIsNeitherReadNorRefused) {
  const BuiltBundle bundle = make();
  write_file(bundle.root / "plugins/brelix/unlisted.bin", "anything");
  fs::create_directory(bundle.root / "plugins/brelix/skills/demo/references");
  // Even an unreadable special file is ignored when unlisted.
  ASSERT_EQ(mkfifo((bundle.root / "plugins/brelix/skills/demo/references/fifo").c_str(), 0600), 0);
  EXPECT_TRUE(bundle.verify());
}

// The bundle shipped with the source tree must verify as it is. The error code is printed beside
// the message to make a failure easier to find.
TEST_F(VerifyBundleTest, ShippedBundleVerifies) {
  auto verified = verify_bundle(testing::shipped_bundle_root(), testing::shipped_bundle_manifest());
  ASSERT_TRUE(verified) << verified.error().code << ": " << verified.error().message;
  EXPECT_GE(verified->metadata.source.skill_count, 2u);
}

// Each scoped block builds its own bundle, so the two link layouts never meet.
TEST_F(VerifyBundleTest, LinksOnTheWayAreJudgedByWhereTheyLead) {
  {
    SCOPED_TRACE("a directory link that leads back into the root");
    const BuiltBundle bundle = make();
    const fs::path assets = bundle.root / "plugins/brelix/assets";
    fs::rename(assets, bundle.root / "moved-assets");
    // A relative link target resolves from the link's own directory, plugins/brelix. Climbing two
    // levels lands on the bundle root, so the assets stay inside it.
    fs::create_directory_symlink("../../moved-assets", assets);
    auto verified = bundle.verify();
    EXPECT_TRUE(verified) << verified.error().message;
  }
  {
    SCOPED_TRACE("a root reached through a linked parent");
    // Only a link at the root's own name is refused, as the table below shows. A link among the
    // root's ancestors is accepted.
    testing::TempDir real_parent;
    testing::make_bundle(real_parent.path());
    const fs::path linked_parent = dir_.path() / "linked-parent";
    fs::create_directory_symlink(real_parent.path(), linked_parent);
    // The fixture places the manifest as plugin-bundle-files.json beside the plugin-bundle root
    // directory.
    auto verified = verify_bundle(linked_parent / "plugin-bundle", linked_parent / "plugin-bundle-files.json");
    EXPECT_TRUE(verified) << verified.error().message;
  }
}

// Each row corrupts a freshly built valid bundle. outside is a separate temp directory that moved
// files and link targets can go into, so they lie outside the bundle's tree.
struct Refusal {
  const char* name;
  std::function<void(const BuiltBundle&, const fs::path& outside)> corrupt;
  const char* code;
  const char* message;  // empty: only the code is checked
};

// The rows do not depend on each other, because the loop builds a new bundle for each one.
const Refusal refusals[] = {
    {"manifest is a link",
     [](const BuiltBundle& b, const fs::path& outside) {
       // The link leads to an identical copy, so the content would pass. Only the manifest being a
       // link causes the refusal.
       fs::rename(b.manifest, outside / "real.json");
       fs::create_symlink(outside / "real.json", b.manifest);
     },
     "invalid_bundle_metadata", "Manifest встроенного bundle не является обычным файлом."},
    {"manifest is a directory",
     [](const BuiltBundle& b, const fs::path&) {
       fs::remove(b.manifest);
       fs::create_directory(b.manifest);
     },
     "invalid_bundle_metadata", ""},
    {"manifest missing", [](const BuiltBundle& b, const fs::path&) { fs::remove(b.manifest); }, "io_error", ""},
    {"manifest empty", [](const BuiltBundle& b, const fs::path&) { write_file(b.manifest, ""); }, "invalid_json", ""},
    {"schema 2 before the root is looked at",
     [](const BuiltBundle& b, const fs::path&) {
       // The root is deleted after the schema is raised. Getting the schema code shows that
       // schema_version is checked before the root is looked at.
       edit_json(b.manifest, [](auto& m) { m["schema_version"] = 2; });
       fs::remove_all(b.root);
     },
     "unsupported_bundle_schema", "Неподдерживаемая версия bundle schema: 2"},
    {"extra top-level key",
     [](const BuiltBundle& b, const fs::path&) { edit_json(b.manifest, [](auto& m) { m["extra"] = 1; }); },
     "invalid_json", ""},
    {"extra key in source",
     [](const BuiltBundle& b, const fs::path&) { edit_json(b.manifest, [](auto& m) { m["source"]["x"] = 1; }); },
     "invalid_json", ""},
    {"extra key in claude_project",
     [](const BuiltBundle& b, const fs::path&) { edit_json(b.manifest, [](auto& m) { m["claude_project"]["x"] = 1; }); },
     "invalid_json", ""},
    {"extra key in a file record",
     [](const BuiltBundle& b, const fs::path&) { edit_json(b.manifest, [](auto& m) { m["files"][0]["mode"] = 1; }); },
     "invalid_json", ""},
    {"negative size",
     [](const BuiltBundle& b, const fs::path&) { edit_json(b.manifest, [](auto& m) { m["files"][0]["size"] = -1; }); },
     "invalid_json", ""},
    {"root is a link to a valid bundle",
     [](const BuiltBundle& b, const fs::path& outside) {
       // The link leads to an intact bundle, so the only fault is that the root itself is a link.
       fs::rename(b.root, outside / "real-root");
       fs::create_directory_symlink(outside / "real-root", b.root);
     },
     "unsafe_bundle_root", "Каталог встроенного bundle небезопасен."},
    {"root is a file",
     [](const BuiltBundle& b, const fs::path&) {
       fs::remove_all(b.root);
       write_file(b.root, "x");
     },
     "unsafe_bundle_root", ""},
    {"skills manifest empty",
     [](const BuiltBundle& b, const fs::path&) {
       // An empty skills manifest gets its own code, while a missing one falls to io_error in the
       // next row.
       write_file(b.root / "plugins/brelix/skills/.brelix-generated-skills.json", "");
     },
     "invalid_skills_manifest", "Manifest встроенных skills не является обычным непустым файлом."},
    {"skills manifest missing",
     [](const BuiltBundle& b, const fs::path&) { fs::remove(b.root / "plugins/brelix/skills/.brelix-generated-skills.json"); },
     "io_error", ""},
    {"skills manifest version 2",
     [](const BuiltBundle& b, const fs::path&) {
       // Only version 1 is accepted. The same message covers a skills value that is an empty
       // object.
       edit_json(b.root / "plugins/brelix/skills/.brelix-generated-skills.json", [](auto& m) { m["version"] = 2; });
     },
     "invalid_skills_manifest", "Manifest встроенных skills должен использовать version 1 и содержать skills."},
    {"skills manifest without skills",
     [](const BuiltBundle& b, const fs::path&) {
       edit_json(b.root / "plugins/brelix/skills/.brelix-generated-skills.json",
                 [](auto& m) { m["skills"] = nlohmann::ordered_json::object(); });
     },
     "invalid_skills_manifest", "Manifest встроенных skills должен использовать version 1 и содержать skills."},
    {"skills manifest with unknown key",
     [](const BuiltBundle& b, const fs::path&) {
       edit_json(b.root / "plugins/brelix/skills/.brelix-generated-skills.json", [](auto& m) { m["x"] = 1; });
     },
     "invalid_json", ""},
    {"skill without agents/openai.yaml",
     [](const BuiltBundle& b, const fs::path&) {
       edit_json(b.root / "plugins/brelix/skills/.brelix-generated-skills.json",
                 [](auto& m) { m["skills"]["demo"].erase("agents/openai.yaml"); });
     },
     "invalid_skills_manifest", "Некорректное описание skill: demo"},
    {"skill name with a double hyphen",
     [](const BuiltBundle& b, const fs::path&) {
       edit_json(b.root / "plugins/brelix/skills/.brelix-generated-skills.json", [](auto& m) {
         // The copied description is valid, so the only fault is the double hyphen in the skill
         // name.
         m["skills"]["bad--name"] = m["skills"]["demo"];
       });
     },
     "invalid_skills_manifest", "Некорректное описание skill: bad--name"},
    {"skill resource under docs",
     [](const BuiltBundle& b, const fs::path&) {
       // 64 'a' characters form a well-shaped digest. The refusal comes from the docs/ location,
       // not from the digest.
       edit_json(b.root / "plugins/brelix/skills/.brelix-generated-skills.json",
                 [](auto& m) { m["skills"]["demo"]["docs/a.md"] = std::string(64, 'a'); });
     },
     "invalid_skills_manifest", "Некорректный ресурс skill: demo/docs/a.md"},
    {"uppercase digest in the skills manifest",
     [](const BuiltBundle& b, const fs::path&) {
       edit_json(b.root / "plugins/brelix/skills/.brelix-generated-skills.json", [](auto& m) {
         // Digests in the skills manifest must be lowercase. The same value in uppercase is
         // refused as a bad resource, not as a content mismatch.
         m["skills"]["demo"]["SKILL.md"] = upper(m["skills"]["demo"]["SKILL.md"].template get<std::string>());
       });
     },
     "invalid_skills_manifest", "Некорректный ресурс skill: demo/SKILL.md"},
    {"listed skill resource absent from disk",
     [](const BuiltBundle& b, const fs::path&) {
       // The listed resource is read before the skills lock is consulted, so removing the lock
       // cannot change the outcome.
       edit_json(b.root / "plugins/brelix/skills/.brelix-generated-skills.json",
                 [](auto& m) { m["skills"]["demo"]["references/gone.md"] = std::string(64, 'a'); });
       fs::remove(b.root / "plugins/brelix/skills-source.lock.json");  // never reached
     },
     "io_error", ""},
    {"a skill whose file is missing comes before a later skill's bad description",
     [](const BuiltBundle& b, const fs::path&) {
       // aa names both required entries but its files are absent, while zz lacks
       // agents/openai.yaml. The io_error shows that aa is fully checked, files included, before
       // zz's description is judged.
       edit_json(b.root / "plugins/brelix/skills/.brelix-generated-skills.json", [](auto& m) {
         m["skills"]["aa"] = {{"SKILL.md", std::string(64, 'a')}, {"agents/openai.yaml", std::string(64, 'a')}};
         m["skills"]["zz"] = {{"SKILL.md", std::string(64, 'a')}};
       });
     },
     "io_error", "Ошибка работы с файлами: No such file or directory"},
    {"a Claude-project file that is missing comes before a later bad path",
     [](const BuiltBundle& b, const fs::path&) {
       // a-gone.md comes before the backslash path in key order. The io_error shows that each
       // entry is read before later entries are checked for shape.
       edit_json(b.root / "claude-project/.brelix-claude-project.json", [](auto& m) {
         m["files"]["a-gone.md"] = std::string(64, 'a');
         m["files"]["z\\bad.md"] = std::string(64, 'a');
       });
     },
     "io_error", "Ошибка работы с файлами: No such file or directory"},
    {"skills lock file_count off by one",
     [](const BuiltBundle& b, const fs::path&) {
       // Only the lock's file_count is raised by one, so it no longer matches the exported skills.
       edit_json(b.root / "plugins/brelix/skills-source.lock.json",
                 [](auto& m) { m["file_count"] = m["file_count"].template get<int>() + 1; });
     },
     "invalid_source_provenance", "Source provenance не совпадает с экспортированными skills."},
    {"skills lock with another repository",
     [](const BuiltBundle& b, const fs::path&) {
       edit_json(b.root / "plugins/brelix/skills-source.lock.json",
                 [](auto& m) { m["source"]["repository"] = "https://git.brelix.example/brelix/codex-skillz"; });
     },
     "invalid_source_provenance", ""},
    {"skills lock with an uppercase commit",
     [](const BuiltBundle& b, const fs::path&) {
       // A commit must be lowercase hex. 40 uppercase characters are refused even though their
       // length is right.
       edit_json(b.root / "plugins/brelix/skills-source.lock.json",
                 [](auto& m) { m["source"]["commit"] = std::string(40, 'A'); });
     },
     "invalid_source_provenance", ""},
    {"claude manifest with a non-ASCII path",
     [](const BuiltBundle& b, const fs::path&) {
       // Project paths must be ASCII. The message repeats the offending path as given.
       edit_json(b.root / "claude-project/.brelix-claude-project.json",
                 [](auto& m) { m["files"]["документ.md"] = std::string(64, 'a'); });
     },
     "invalid_claude_project_manifest", "Некорректный файл Claude-проекта: документ.md"},
    {"claude manifest with a top-level .git entry",
     [](const BuiltBundle& b, const fs::path&) {
       // A .git entry at the top of the project tree is refused by name.
       edit_json(b.root / "claude-project/.brelix-claude-project.json",
                 [](auto& m) { m["files"][".git/config"] = std::string(64, 'a'); });
     },
     "invalid_claude_project_manifest", "Некорректный файл Claude-проекта: .git/config"},
    {"claude manifest version 0",
     [](const BuiltBundle& b, const fs::path&) {
       // Version 0 fails the same rule as any version other than 1.
       edit_json(b.root / "claude-project/.brelix-claude-project.json", [](auto& m) { m["version"] = 0; });
     },
     "invalid_claude_project_manifest", "Manifest Claude-проекта должен использовать version 1 и содержать files."},
    {"claude lock with another tree digest",
     [](const BuiltBundle& b, const fs::path&) {
       // The lock names a tree digest that differs from the snapshot's, so the project provenance
       // check fails.
       edit_json(b.root / "claude-project-source.lock.json",
                 [](auto& m) { m["project_tree_sha256"] = std::string(64, '0'); });
     },
     "invalid_claude_project_provenance", "Provenance Claude-проекта не совпадает со снапшотом."},
    {"manifest source differs from the lock",
     [](const BuiltBundle& b, const fs::path&) {
       // The lock and the skills still agree. Only the bundle manifest's copy of source differs,
       // which gives a code separate from the lock-versus-skills one.
       edit_json(b.manifest, [](auto& m) { m["source"]["skill_count"] = 7; });
     },
     "source_provenance_mismatch", "Source provenance в bundle metadata не совпадает с skills."},
    {"manifest claude_project differs from the lock",
     [](const BuiltBundle& b, const fs::path&) {
       // As with source, the bundle manifest's claude_project block must equal the project lock.
       edit_json(b.manifest, [](auto& m) { m["claude_project"]["commit"] = std::string(40, 'c'); });
     },
     "claude_project_provenance_mismatch", "Provenance Claude-проекта в bundle metadata не совпадает со снапшотом."},
    {"files out of byte order",
     [](const BuiltBundle& b, const fs::path&) {
       // The file list must be in byte order. The same set in another order is refused as an
       // allowlist mismatch.
       edit_json(b.manifest, [](auto& m) { std::swap(m["files"][0], m["files"][1]); });
     },
     "bundle_allowlist_mismatch", "Список файлов встроенного bundle не совпадает с allowlist."},
    {"a file left out",
     [](const BuiltBundle& b, const fs::path&) { edit_json(b.manifest, [](auto& m) { m["files"].erase(3); }); },
     "bundle_allowlist_mismatch", "Список файлов встроенного bundle не совпадает с allowlist."},
    {"a file listed twice",
     [](const BuiltBundle& b, const fs::path&) {
       // The duplicate is inserted next to its original, so byte order still holds as far as equal
       // neighbours go. The duplicate alone breaks the allowlist.
       edit_json(b.manifest, [](auto& m) { m["files"].insert(m["files"].begin() + 3, m["files"][3]); });
     },
     "bundle_allowlist_mismatch", ""},
    {"uppercase digest of a fixed path",
     [](const BuiltBundle& b, const fs::path&) {
       // Uppercase on a fixed bundle path is a checksum mismatch, because the comparison is exact
       // against the lowercase digest of the content.
       edit_json(b.manifest, [](auto& m) {
         for (auto& file : m["files"]) {
           if (file["path"] == "plugins/brelix/assets/icon.svg") file["sha256"] = upper(file["sha256"].template get<std::string>());
         }
       });
     },
     "bundle_file_mismatch", "Контрольная сумма файла bundle не совпадает: plugins/brelix/assets/icon.svg"},
    {"uppercase digest of a skill resource",
     [](const BuiltBundle& b, const fs::path&) {
       // For a skill resource, the same uppercase digest is first compared with the skills
       // manifest, so the skills code wins over the bundle-file code.
       edit_json(b.manifest, [](auto& m) {
         for (auto& file : m["files"]) {
           if (file["path"] == "plugins/brelix/skills/demo/SKILL.md") file["sha256"] = upper(file["sha256"].template get<std::string>());
         }
       });
     },
     "skills_manifest_mismatch", "Контрольная сумма skill не совпадает с manifest: plugins/brelix/skills/demo/SKILL.md"},
    {"listed file of size 0",
     [](const BuiltBundle& b, const fs::path&) {
       // The manifest is rebuilt so that digests and sizes agree with the empty file. Size 0 is
       // refused on its own.
       write_file(b.root / "plugins/brelix/assets/icon.svg", "");
       testing::rewrite_bundle_manifest(b);
     },
     "invalid_bundle_file", "Небезопасный или пустой файл bundle: plugins/brelix/assets/icon.svg"},
    {"listed file is a link",
     [](const BuiltBundle& b, const fs::path& outside) {
       // The link leads to an exact copy outside, so only the link itself makes the file
       // unacceptable.
       const fs::path icon = b.root / "plugins/brelix/assets/icon.svg";
       fs::copy_file(icon, outside / "icon.svg");
       fs::remove(icon);
       fs::create_symlink(outside / "icon.svg", icon);
     },
     "invalid_bundle_file", "Небезопасный или пустой файл bundle: plugins/brelix/assets/icon.svg"},
    {"parent directory is a link leading outside",
     [](const BuiltBundle& b, const fs::path& outside) {
       // Unlike the relative link in LinksOnTheWayAreJudgedByWhereTheyLead, this directory link
       // resolves outside the root. The first listed file below it is reported as escaping.
       const fs::path assets = b.root / "plugins/brelix/assets";
       fs::rename(assets, outside / "assets");
       fs::create_directory_symlink(outside / "assets", assets);
     },
     "bundle_path_escape", "Файл bundle выходит за пределы корня: plugins/brelix/assets/icon.svg"},
    {"content changed, same size",
     [](const BuiltBundle& b, const fs::path&) {
       // The second-to-last byte is replaced, so the size is unchanged and only the digest can
       // catch the edit.
       std::string content = read_file(b.root / "plugins/brelix/.codex-plugin/plugin.json");
       content[content.size() - 2] = ' ';
       write_file(b.root / "plugins/brelix/.codex-plugin/plugin.json", content);
     },
     "bundle_file_mismatch", "Контрольная сумма файла bundle не совпадает: plugins/brelix/.codex-plugin/plugin.json"},
    {"two files of equal size swapped",
     [](const BuiltBundle& b, const fs::path&) {
       // logo.svg and logo-dark.svg differ; give them equal sizes first.
       write_file(b.root / "plugins/brelix/assets/logo.svg", "<svg>1</svg>");
       // The two files are given equal sizes and the manifest is rebuilt over them. Swapping their
       // contents afterwards keeps every size right and breaks both digests.
       write_file(b.root / "plugins/brelix/assets/logo-dark.svg", "<svg>2</svg>");
       testing::rewrite_bundle_manifest(b);
       // In byte order logo-dark.svg comes before logo.svg, because '-' is below '.'. Since
       // logo-dark.svg is the one reported, checking stops at the first mismatch in list order.
       write_file(b.root / "plugins/brelix/assets/logo.svg", "<svg>2</svg>");
       write_file(b.root / "plugins/brelix/assets/logo-dark.svg", "<svg>1</svg>");
     },
     "bundle_file_mismatch", "Контрольная сумма файла bundle не совпадает: plugins/brelix/assets/logo-dark.svg"},
    {"bundle hash over digests instead of contents",
     [](const BuiltBundle& b, const fs::path&) {
       // Every per-file digest still matches. Only the aggregate, now taken over the digest
       // strings instead of the path, size and content records, is wrong.
       edit_json(b.manifest, [](auto& m) {
         Sha256 over_digests;
         for (const auto& file : m["files"]) over_digests.update(file["sha256"].template get<std::string>());
         m["plugin_bundle_sha256"] = over_digests.finish_hex();
       });
     },
     "bundle_hash_mismatch", "Общая контрольная сумма встроенного bundle не совпадает."},
    {"marketplace with another name",
     [](const BuiltBundle& b, const fs::path&) {
       // The manifest is rebuilt so that the file itself is consistent. The refusal comes from the
       // marketplace's name breaking the contract.
       write_file(b.root / ".agents/plugins/marketplace.json",
                  R"({"name":"other","plugins":[{"source":{"source":"local","path":"./plugins/brelix"}}]})");
       testing::rewrite_bundle_manifest(b);
     },
     "invalid_bundle_contract", "Встроенный marketplace не соответствует публичному контракту Brelix."},
    {"MCP server of type url",
     [](const BuiltBundle& b, const fs::path&) {
       // The MCP server entry must not be of type url, even when the file and its digest are
       // consistent.
       write_file(b.root / "plugins/brelix/.mcp.json",
                  R"({"mcpServers":{"brelix":{"type":"url","url":"https://brelix.example/mcp/v3"}}})");
       testing::rewrite_bundle_manifest(b);
     },
     "invalid_bundle_contract", ""},
    {"plugin manifest that is not JSON",
     [](const BuiltBundle& b, const fs::path&) {
       // The digest is rebuilt over the broken text. A parse failure in a bundled file gives the
       // same invalid_json code as one in a manifest.
       write_file(b.root / "plugins/brelix/.codex-plugin/plugin.json", "{name");
       testing::rewrite_bundle_manifest(b);
     },
     "invalid_json", ""},
};

// Each row gets a new bundle and a new outside directory, so the rows cannot affect one another.
TEST_F(VerifyBundleTest, RefusesEachCorruptionWithItsError) {
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    testing::TempDir case_dir;
    testing::TempDir outside;
    const BuiltBundle bundle = testing::make_bundle(case_dir.path());
    refusal.corrupt(bundle, outside.path());
    auto verified = verify_bundle(bundle.root, bundle.manifest);
    // ASSERT stops this row only if verification wrongly succeeds, because error() could not be
    // read in that case.
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().code, refusal.code) << verified.error().message;
    // An empty message in the table means that only the code is compared.
    if (*refusal.message != '\0') {
      EXPECT_EQ(verified.error().message, refusal.message);
    }
    // None of these refusals carries details.
    EXPECT_TRUE(verified.error().details.empty());
  }
}

// The root is moved out and replaced by a link to the intact copy, then named with trailing
// separators.
TEST_F(VerifyBundleTest, RootLinkNamedWithTrailingSeparatorsIsRefusedToo) {
  testing::TempDir outside;
  const BuiltBundle bundle = make();
  fs::rename(bundle.root, outside / "real-root");
  fs::create_directory_symlink(outside / "real-root", bundle.root);
  // A trailing separator makes lstat follow a link, yet the root must still be refused as a link.
  for (const std::string suffix : {"/", "//"}) {
    SCOPED_TRACE(suffix);
    auto verified = verify_bundle(bundle.root.native() + suffix, bundle.manifest);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().code, "unsafe_bundle_root");
  }
  // A real directory named the same way is accepted and kept as given.
  fs::remove(bundle.root);
  fs::rename(outside / "real-root", bundle.root);
  auto verified = verify_bundle(bundle.root.native() + "/", bundle.manifest);
  ASSERT_TRUE(verified) << verified.error().message;
  // The returned root keeps the trailing slash exactly as given, with no normalising.
  EXPECT_EQ(verified->root.native(), bundle.root.native() + "/");
}

// A plugin entry that carries a name, and a second entry that is a bare number, are both accepted.
// The marketplace name and the local source path are still the expected ones.
TEST_F(VerifyBundleTest, SecondPluginEntryAndPluginEntryNameDoNotMatter) {
  const BuiltBundle bundle = make();
  write_file(bundle.root / ".agents/plugins/marketplace.json",
             R"({"name":"brelix","plugins":[{"name":"x","source":{"source":"local","path":"./plugins/brelix"}},42]})");
  // The manifest is rebuilt so that only the marketplace contract is under test.
  testing::rewrite_bundle_manifest(bundle);
  EXPECT_TRUE(bundle.verify());
}

}  // namespace
}  // namespace brelix
