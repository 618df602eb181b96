// The page's inbox: one order for answers, channel messages and events; raw bytes beside the JSON.
#include "shell/gtk/page_inbox.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace zeva::shell::gtk {
namespace {

// The block as the page receives it: its pieces one after the other.
Bytes joined(const std::vector<BlockPiece>& block) {
  Bytes out;
  for (const auto& p : block) out.insert(out.end(), p.data(), p.data() + p.size());
  return out;
}

TEST(PageInbox, KeepsOneOrderAndPutsRawBytesInTheBlock) {
  PageInbox in;
  in.answer(1, IpcAnswer::ok(Json{{"a", 1}}));
  ChannelMessage raw;
  raw.channel = 4;
  raw.is_raw = true;
  raw.raw = {1, 2, 3};
  in.push(raw);
  in.answer(2, IpcAnswer::bytes({9, 8}));
  in.answer(3, IpcAnswer::err("Command x not found"));
  ChannelMessage j;
  j.channel = 4;
  j.json = "olá";
  in.push(j);
  in.push(ChannelEnd{4, 2});
  in.push(EventMessage{"zeva:scraper:pagina", Json{{"boardKey", "b"}}, {3, 5}});
  in.push(EventMessage{"nobody-listens", nullptr, {}});

  auto b = in.take();
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(joined(b.block), (Bytes{1, 2, 3, 9, 8}));
  EXPECT_EQ(PageInbox::batch_text(b, "tok"),
            R"(["tok",["a",1,0,{"a":1}],["c",4,2,0,3],["a",2,2,3,2],["a",3,1,"Command x not found"],)"
            R"(["c",4,0,"olá"],["x",4],["e","zeva:scraper:pagina",{"boardKey":"b"},[3,5]]])");
}

TEST(PageInbox, BatchWithoutBytesHasNoToken) {
  PageInbox in;
  in.answer(7, IpcAnswer::ok(nullptr));
  auto b = in.take();
  EXPECT_TRUE(b.block.empty());
  EXPECT_EQ(PageInbox::batch_text(b, ""), R"([null,["a",7,0,null]])");
}

TEST(PageInbox, IllFormedTextReachesThePageAsReplacementCharacters) {
  PageInbox in;
  in.answer(1, IpcAnswer::ok(Json(std::string("a\xff" "b"))));
  in.answer(2, IpcAnswer::err(std::string("\xc3")));
  EXPECT_EQ(PageInbox::batch_text(in.take(), ""), "[null,[\"a\",1,0,\"a\xEF\xBF\xBD" "b\"],[\"a\",2,1,\"\xEF\xBF\xBD\"]]");
}

TEST(PageInbox, RawChannelBytesStopAtTheCapButAnswersDoNot) {
  PageInbox in;
  ChannelMessage chunk;
  chunk.channel = 1;
  chunk.is_raw = true;
  chunk.raw.assign(64 * 1024, 0x5a);
  size_t fits = PageInbox::kMaxWaitingRawBytes / chunk.raw.size();
  for (size_t i = 0; i < fits + 3; ++i) in.push(chunk);
  EXPECT_EQ(in.dropped(), 3u);
  EXPECT_EQ(in.waiting_raw_bytes(), fits * chunk.raw.size());
  in.answer(9, IpcAnswer::bytes(Bytes(10, 1)));
  EXPECT_EQ(in.waiting_raw_bytes(), fits * chunk.raw.size() + 10);
  in.clear();
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(in.dropped(), 0u);
}

TEST(PageInbox, JsonChannelMessagesAndEventsStopAtTheirCapButAnswersAndEndsDoNot) {
  PageInbox in;
  const std::string big(64 * 1024, 'x');
  ChannelMessage m;
  m.channel = 2;
  m.json = big;
  EventMessage ev{"zeva:celular:aparelho", Json(big), {1}};
  size_t fits = 0;
  while (in.dropped() == 0) {
    in.push(fits % 2 ? PageMessage(m) : PageMessage(ev));
    ++fits;
  }
  EXPECT_LE(in.waiting_text_bytes(), PageInbox::kMaxWaitingTextBytes);
  EXPECT_GT(in.waiting_text_bytes(), PageInbox::kMaxWaitingTextBytes - 2 * big.size());
  in.push(m);
  in.push(ev);
  EXPECT_EQ(in.dropped(), 3u);

  size_t before = in.waiting_text_bytes();
  in.answer(4, IpcAnswer::ok(Json(big)));  // long: its text waits in the block
  in.answer(5, IpcAnswer::ok(Json("curto")));
  in.push(ChannelEnd{2, 9});
  EXPECT_GT(in.waiting_text_bytes(), before);
  EXPECT_EQ(in.waiting_raw_bytes(), big.size() + 2);
  auto b = in.take();
  EXPECT_EQ(b.entries.size(), fits - 1 + 3);
  EXPECT_EQ(b.entries.back(), R"(["x",2])");
  EXPECT_EQ(in.waiting_text_bytes(), 0u);
}

// Raw answers and the text of long answers are moved into the block as they were made, never copied
// or joined there; the entries name where each lies.
TEST(PageInbox, LongAnswersAndRawBytesLieInTheBlockWhereTheyWereMade) {
  PageInbox in;
  Bytes pixels(1 << 20, 0x7f);
  const uint8_t* made_at = pixels.data();
  in.answer(1, IpcAnswer::bytes(std::move(pixels)));
  const std::string long_text(PageInbox::kMaxInlineAnswerBytes, 'x');  // its JSON has the quotes too
  ReadyAnswer ready = PageInbox::ready(2, IpcAnswer::ok(Json(long_text)));
  EXPECT_FALSE(PageInbox::reply_text(ready));  // never a reply of its own
  const uint8_t* text_at = ready.piece->data();
  in.answer(std::move(ready));
  const std::string just_fits(PageInbox::kMaxInlineAnswerBytes - 2, 'y');
  in.answer(3, IpcAnswer::ok(Json(just_fits)));

  auto b = in.take();
  ASSERT_EQ(b.block.size(), 2u);
  EXPECT_EQ(b.block[0].data(), made_at);
  EXPECT_EQ(b.block[1].data(), text_at);
  const size_t text_n = long_text.size() + 2;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.block[1].data()), b.block[1].size()), "\"" + long_text + "\"");
  ASSERT_EQ(b.entries.size(), 3u);
  EXPECT_EQ(b.entries[0], "[\"a\",1,2,0,1048576]");
  EXPECT_EQ(b.entries[1], fmt::format("[\"a\",2,3,1048576,{}]", text_n));
  EXPECT_EQ(b.entries[2], "[\"a\",3,0,\"" + just_fits + "\"]");
  EXPECT_EQ(in.waiting_raw_bytes(), 0u);
}

// An answer keeps its place in its page's budget while it waits in the inbox, and a raw or long one
// while its piece lies in the batch's block: until the page fetched it, or it was dropped.
TEST(PageInbox, AnswersCountAgainstThePagesBudgetUntilThePageTakesThem) {
  auto budget = std::make_shared<AnswerBudget>();
  PageInbox in;
  auto give = [&](uint64_t call, IpcAnswer a) {
    ReadyAnswer r = PageInbox::ready(call, std::move(a));
    r.held = AnswerBudget::hold(budget, r.bytes());
    in.answer(std::move(r));
  };
  give(1, IpcAnswer::bytes(Bytes(1000, 1)));
  give(2, IpcAnswer::ok(Json(std::string(PageInbox::kMaxInlineAnswerBytes, 'x'))));
  give(3, IpcAnswer::ok(Json(7)));
  const size_t in_block = 1000 + PageInbox::kMaxInlineAnswerBytes + 2;
  const size_t entry = std::string(R"(["a",3,0,7])").size();
  EXPECT_EQ(budget->held_bytes(), in_block + entry);
  {
    auto b = in.take();
    EXPECT_EQ(budget->held_bytes(), in_block);  // the entries went with the batch text
  }
  EXPECT_EQ(budget->held_bytes(), 0u);
  // A new document drops what its page never took.
  give(4, IpcAnswer::bytes(Bytes(10, 1)));
  give(5, IpcAnswer::ok(Json(7)));
  in.clear();
  EXPECT_EQ(budget->held_bytes(), 0u);
}

TEST(PageInbox, AnAnswerOnItsOwnIsABatchOfOne) {
  EXPECT_EQ(PageInbox::answer_text(3, IpcAnswer::ok(Json{{"v", "1.0"}})), R"([null,["a",3,0,{"v":"1.0"}]])");
  EXPECT_EQ(PageInbox::answer_text(4, IpcAnswer::err("Command x not found")), R"([null,["a",4,1,"Command x not found"]])");
  EXPECT_EQ(PageInbox::answer_text(5, IpcAnswer::json_text(JsonText{R"([{"v":"1.0"},null])"})),
            R"([null,["a",5,0,[{"v":"1.0"},null]]])");
}

// An answer written as text reaches the page as the same JSON an answer of the same value gives, in
// a reply or in the inbox's order.
TEST(PageInbox, AnAnswerWrittenAsTextIsSplicedInAsItIs) {
  const Json valor = Json::array({Json{{"texto", "olá \"aspas\"\n"}, {"em", 1.5}, {"linha", nullptr}}});
  PageInbox in;
  in.answer(1, IpcAnswer::ok(valor));
  in.answer(2, IpcAnswer::json_text(JsonText{json_dump(valor)}));
  in.answer(3, IpcAnswer::json_text(JsonText{"[]"}));
  EXPECT_EQ(PageInbox::batch_text(in.take(), ""),
            "[null," + std::string(R"(["a",1,0,)") + json_dump(valor) + "]," + R"(["a",2,0,)" + json_dump(valor) + "]," +
                R"(["a",3,0,[]]])");
  EXPECT_EQ(PageInbox::answer_text(9, IpcAnswer::json_text(JsonText{json_dump(valor)})),
            PageInbox::answer_text(9, IpcAnswer::ok(valor)));
}

}  // namespace
}  // namespace zeva::shell::gtk
