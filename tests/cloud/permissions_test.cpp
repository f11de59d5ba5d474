#include "cloud/permissions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Kind = shell::PermissionRequest::Kind;
using Answer = shell::PermissionDecision::Answer;

constexpr const char* kOrigin = "https://studio.example";
constexpr const char* kProduct = "Pellix Studio";

shell::PermissionRequest request(Kind kind, std::string url = "https://studio.example/scene/1",
                                 uint64_t document = 1) {
  return {.kind = kind, .url = std::move(url), .document = document, .input_in_top_frame = true};
}

// The user's latest input went into a frame of the page.
shell::PermissionRequest in_frame(shell::PermissionRequest asked) {
  asked.input_in_top_frame = false;
  return asked;
}

shell::PermissionRequest media(bool camera, bool microphone, bool screen = false, uint64_t document = 1,
                               std::string url = "https://studio.example/") {
  auto asked = request(Kind::media, std::move(url), document);
  asked.camera = camera;
  asked.microphone = microphone;
  asked.screen = screen;
  return asked;
}

TEST(PagePermissions, EachKindGetsItsAnswerPerOrigin) {
  struct Case {
    shell::PermissionRequest asked;
    Answer answer;
  };
  const Case cases[] = {
      // The cloud origin reads the clipboard and is asked about for media.
      {request(Kind::clipboard_read), Answer::allow},
      {request(Kind::clipboard_read, "https://studio.example:443/x"), Answer::allow},
      // ... but not for a frame's gesture: the frame asks.
      {in_frame(request(Kind::clipboard_read)), Answer::deny},
      // Media do not wait for a gesture: the engine refuses frames of other
      // origins that the page did not delegate them to.
      {in_frame(media(true, true)), Answer::ask},
      {media(true, true), Answer::ask},
      {media(false, false, true), Answer::ask},
      // ... and has nothing else.
      {request(Kind::geolocation), Answer::deny},
      {request(Kind::notifications), Answer::deny},
      {request(Kind::midi), Answer::deny},
      {request(Kind::other), Answer::deny},
      {media(false, false), Answer::deny},  // a media request for no device
      // Every other origin, and pages with no origin of their own, have nothing.
      {request(Kind::clipboard_read, "https://studio.example.evil/"), Answer::deny},
      {request(Kind::clipboard_read, "http://studio.example/"), Answer::deny},
      {request(Kind::clipboard_read, "https://studio.example:8443/"), Answer::deny},
      {request(Kind::clipboard_read, "https://evil.example/?u=https://studio.example/"), Answer::deny},
      {request(Kind::clipboard_read, "about:blank"), Answer::deny},
      {request(Kind::clipboard_read, "data:text/html,x"), Answer::deny},
      {request(Kind::clipboard_read, ""), Answer::deny},
      {media(true, true, false, 1, "https://other.example/"), Answer::deny},
      {media(true, false, false, 1, "blob:https://other.example/1"), Answer::deny},
  };
  cloud::PagePermissions permissions(kOrigin, kProduct);
  for (const auto& c : cases) {
    EXPECT_EQ(permissions.decide(c.asked).answer, c.answer)
        << c.asked.url << " kind " << static_cast<int>(c.asked.kind);
  }
}

TEST(PagePermissions, AYesHoldsForTheWindowANoForTheDocument) {
  cloud::PagePermissions permissions(kOrigin, kProduct);
  // Refused in document 1: not asked again there, whatever devices overlap.
  permissions.answered(media(false, true, false, 1), false);
  EXPECT_EQ(permissions.decide(media(false, true, false, 1)).answer, Answer::deny);
  EXPECT_EQ(permissions.decide(media(true, true, false, 1)).answer, Answer::deny);
  EXPECT_EQ(permissions.decide(media(true, false, false, 1)).answer, Answer::ask);
  // A reload is a new document: asked again.
  EXPECT_EQ(permissions.decide(media(false, true, false, 2)).answer, Answer::ask);

  // Allowed in document 2: held across documents, for what was allowed only.
  permissions.answered(media(true, true, false, 2), true);
  EXPECT_EQ(permissions.decide(media(true, true, false, 2)).answer, Answer::allow);
  EXPECT_EQ(permissions.decide(media(true, false, false, 7)).answer, Answer::allow);
  EXPECT_EQ(permissions.decide(media(false, true, false, 7)).answer, Answer::allow);
  EXPECT_EQ(permissions.decide(media(true, true, true, 7)).answer, Answer::ask);
  // Never for another origin, even after a yes.
  EXPECT_EQ(permissions.decide(media(true, false, false, 7, "https://other.example/")).answer, Answer::deny);
  // A no for the screen in document 7 leaves the camera allowed.
  permissions.answered(media(false, false, true, 7), false);
  EXPECT_EQ(permissions.decide(media(false, false, true, 7)).answer, Answer::deny);
  EXPECT_EQ(permissions.decide(media(true, false, false, 7)).answer, Answer::allow);
  // Answers to other kinds change nothing.
  permissions.answered(request(Kind::geolocation), true);
  EXPECT_EQ(permissions.decide(request(Kind::geolocation)).answer, Answer::deny);
}

TEST(PagePermissions, AClosedWindowForgetsEveryAnswer) {
  cloud::PagePermissions permissions(kOrigin, kProduct);
  permissions.answered(media(true, true, false, 1), true);
  permissions.answered(media(false, false, true, 1), false);
  ASSERT_EQ(permissions.decide(media(true, true, false, 1)).answer, Answer::allow);
  ASSERT_EQ(permissions.decide(media(false, false, true, 1)).answer, Answer::deny);
  permissions.forget();
  // Asked again, in the same document too.
  EXPECT_EQ(permissions.decide(media(true, true, false, 1)).answer, Answer::ask);
  EXPECT_EQ(permissions.decide(media(false, false, true, 1)).answer, Answer::ask);
  EXPECT_EQ(permissions.decide(request(Kind::clipboard_read)).answer, Answer::allow);
}

TEST(PagePermissions, TheQuestionNamesTheProgramAndWhatIsAsked) {
  struct Case {
    shell::PermissionRequest asked;
    const char* question;
  };
  const Case cases[] = {
      {media(true, true), "Pellix Studio wants to use your camera and microphone"},
      {media(true, false), "Pellix Studio wants to use your camera"},
      {media(false, true), "Pellix Studio wants to use your microphone"},
      {media(false, false, true), "Pellix Studio wants to share your screen"},
      {media(false, true, true), "Pellix Studio wants to use your microphone and share your screen"},
  };
  cloud::PagePermissions permissions(kOrigin, kProduct);
  for (const auto& c : cases) {
    EXPECT_EQ(cloud::media_question(kProduct, c.asked), c.question);
    EXPECT_EQ(permissions.decide(c.asked).question, c.question);
  }
}

shell::FileDrop drop(std::string url, std::vector<shell::FileDrop::File> files) {
  return {.url = std::move(url), .files = std::move(files)};
}

shell::FileDrop::File file(uint64_t size, bool regular = true) {
  return {.name = "Notes ✓.txt", .size = size, .regular = regular};
}

TEST(PagePermissions, DroppedFilesGoToTheCloudOriginsPagesWithinBounds) {
  struct Case {
    const char* what;
    shell::FileDrop dropped;
    bool deliver;
    const char* error;
  };
  const uint64_t max = cloud::kMaxDroppedBytes;
  const std::string studio = "https://studio.example/scene/1";
  const std::vector<shell::FileDrop::File> many(cloud::kMaxDroppedFiles, file(1));
  auto too_many = many;
  too_many.push_back(file(1));
  auto many_and_a_folder = many;
  many_and_a_folder.push_back(file(0, false));
  const Case cases[] = {
      {"one file", drop(studio, {file(12)}), true, ""},
      {"an empty file", drop(studio, {file(0)}), true, ""},
      {"files up to the limit", drop(studio, {file(max - 1), file(1)}), true, ""},
      {"files past the limit", drop(studio, {file(max), file(1)}), false, "file_drop_too_large"},
      {"one file past the limit", drop(studio, {file(max + 1)}), false, "file_drop_too_large"},
      {"sizes that would wrap around", drop(studio, {file(2), file(UINT64_MAX - 1)}), false,
       "file_drop_too_large"},
      {"as many files as allowed", drop(studio, many), true, ""},
      {"a file too many", drop(studio, too_many), false, "file_drop_too_many"},
      {"folders do not count", drop(studio, many_and_a_folder), true, ""},
      {"a folder and a file", drop(studio, {file(0, false), file(3)}), true, ""},
      {"only folders", drop(studio, {file(0, false)}), false, "file_drop_not_files"},
      {"nothing", drop(studio, {}), false, ""},
      // Other pages get nothing, and no one is told: there was nothing to refuse.
      {"another origin", drop("https://elsewhere.example/", {file(12)}), false, ""},
      {"another port", drop("https://studio.example:8443/", {file(12)}), false, ""},
      {"plain http", drop("http://studio.example/", {file(12)}), false, ""},
      {"a look-alike host", drop("https://studio.example.evil.example/", {file(12)}), false, ""},
      {"the program's own page", drop("about:blank", {file(12)}), false, ""},
      {"a blob page", drop("blob:https://studio.example/1b2c", {file(12)}), true, ""},
      {"no address", drop("", {file(12)}), false, ""},
  };
  const cloud::PagePermissions permissions(kOrigin, kProduct);
  for (const auto& c : cases) {
    const auto decision = permissions.decide_drop(c.dropped);
    EXPECT_EQ(decision.deliver, c.deliver) << c.what;
    EXPECT_EQ(decision.error, c.error) << c.what;
    // Its drag says files come exactly when the page could have had them.
    EXPECT_EQ(decision.announce, c.deliver || *c.error != '\0') << c.what;
  }
}

}  // namespace
