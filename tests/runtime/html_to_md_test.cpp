#include "runtime/html_to_md.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {
namespace {

struct ConversionCase {
    const char* name;
    std::string html;
    std::string markdown;
};

// Failures name the case, not its bytes.
void PrintTo(const ConversionCase& c, std::ostream* out) { *out << c.name; }

class HtmlToMdConversion : public testing::TestWithParam<ConversionCase> {};

TEST_P(HtmlToMdConversion, RendersMarkdown) { EXPECT_EQ(html_to_md(GetParam().html), GetParam().markdown); }

const ConversionCase kBlocks[] = {
    {"headings", "<h1>One</h1><h2>Two <em>x</em></h2><h6>Six</h6>", "# One\n\n## Two *x*\n\n###### Six"},
    {"heading_keeps_trailing_hash", "<h2>Item #</h2><p>text</p>", "## Item \\#\n\ntext"},
    {"heading_stays_on_one_line", "<h2>Part<br>one <div>two</div></h2>", "## Part one two"},
    {"heading_left_open_before_another", "<h1>One<h2>Two</h2><p>text", "# One Two\n\ntext"},
    {"paragraph_whitespace_collapses", "<p>  one\n  two\t three </p>\n\n<p>four&nbsp;&nbsp;five</p><p>&nbsp;</p>",
     "one two three\n\nfour five"},
    {"text_around_blocks", "intro<div>block</div>tail", "intro\n\nblock\n\ntail"},
    {"nested_blocks_leave_one_blank_line", "<div><div><p>a</p></div></div><section><div><p>b</p></div></section>",
     "a\n\nb"},
    {"line_breaks", "<p>one<br>two<br/>three</p>", "one\\\ntwo\\\nthree"},
    {"double_break_separates_paragraphs", "<p>one<br><br>two</p>", "one\n\ntwo"},
    {"break_before_block_end_is_dropped", "<p>one<br></p><p>two</p>", "one\n\ntwo"},
    {"horizontal_rule", "<p>a</p><hr><p>b</p>", "a\n\n---\n\nb"},
    {"blockquote_nested", "<blockquote><p>a</p><blockquote>b</blockquote><p>c</p></blockquote>",
     "> a\n>\n> > b\n>\n> c"},
    {"blockquote_break_continues_quote", "<blockquote>a<br>b</blockquote>", "> a\\\n> b"},
};
INSTANTIATE_TEST_SUITE_P(Blocks, HtmlToMdConversion, testing::ValuesIn(kBlocks),
                         [](const auto& info) { return std::string(info.param.name); });

const ConversionCase kInline[] = {
    {"emphasis_kinds", "<p><em>a</em> <i>b</i> <strong>c</strong> <b>d</b> <del>e</del> <s>f</s></p>",
     "*a* *b* **c** **d** ~~e~~ ~~f~~"},
    {"wrapper_edge_spaces_move_outside", "<p>x<em> spaced </em>y <b></b>z <b> </b>w</p>", "x *spaced* y z w"},
    {"nested_same_wrapper_is_flattened", "<b>a <b>b</b> <strong>c</strong></b>", "**a b c**"},
    {"emphasis_across_blocks_stays_inline", "<em><p>one</p><p>two</p></em>", "*one two*"},
    {"inline_code", "<p>Use <code>a*b_c</code> or <kbd>Ctrl</kbd>, <code>x`y</code>, <code>`</code>.</p>",
     "Use `a*b_c` or `Ctrl`, ``x`y``, `` ` ``."},
    {"inline_code_collapses_whitespace", "<p>run<code>  make\n   all  </code>now</p>", "run `make all` now"},
    {"links",
     R"html(<p><a href=" https://e.com/a b ">sp</a> <a href="/p(1)">paren</a> <a href="#top">[top]</a></p>)html",
     "[sp](https://e.com/a%20b) [paren](/p\\(1\\)) [\\[top\\]](#top)"},
    {"links_leading_nowhere_keep_text",
     R"html(<p><a name="x">anchor</a> <a href="javascript:void(0)">js</a> <a href="">empty</a> <a href="/x"> </a>end</p>)html",
     "anchor js empty end"},
    {"link_around_blocks", R"(<a href="/post"><h3>Title</h3><p>Summary <code>x</code></p></a>)",
     "[Title Summary `x`](/post)"},
    {"images",
     R"(<p><img src="a.png" alt="A [b]"> <img src="data:image/png;base64,AAA" alt="inline"> )"
     R"(<img data-src="lazy.png" src="data:x" alt="lazy"> <img src="n.png"> <img alt=""></p>)",
     "![A \\[b\\]](a.png) inline ![lazy](lazy.png) ![](n.png)"},
    {"image_in_link", R"(<a href="/home"><img src="logo.png" alt="Logo"></a>)", "[![Logo](logo.png)](/home)"},
    {"upper_case_markup", R"(<P><A HREF="/x">Link</A> <IMG SRC="i.png" ALT="I"> <B>b</B></P>)",
     "[Link](/x) ![I](i.png) **b**"},
};
INSTANTIATE_TEST_SUITE_P(Inline, HtmlToMdConversion, testing::ValuesIn(kInline),
                         [](const auto& info) { return std::string(info.param.name); });

const ConversionCase kCode[] = {
    {"language_from_code_class", R"(<pre><code class="hljs language-python">def f():
    return 1
</code></pre>)",
     "```python\ndef f():\n    return 1\n```"},
    {"language_from_pre_class", R"(<pre class="lang-c++"><code>x;</code></pre>)", "```c++\nx;\n```"},
    {"verbatim_text_markup_ignored", "<pre>\n  a  b\t\n\n\n  <b>c</b> &lt;d&gt; *e*<br>f\n\n</pre>",
     "```\n  a  b\n\n\n  c <d> *e*\nf\n```"},
    {"fence_longer_than_content_backticks", "<pre>```\nx\n```</pre>", "````\n```\nx\n```\n````"},
    {"empty_code_block_dropped", "<p>a</p><pre>  \n </pre><p>b</p>", "a\n\nb"},
    {"code_block_in_quote", "<blockquote><pre>x\n\ny</pre></blockquote>", "> ```\n> x\n>\n> y\n> ```"},
    {"pre_inside_link_becomes_code_span", "<a href=\"/x\">see <pre>a\n b</pre></a>", "[see `a b`](/x)"},
};
INSTANTIATE_TEST_SUITE_P(Code, HtmlToMdConversion, testing::ValuesIn(kCode),
                         [](const auto& info) { return std::string(info.param.name); });

const ConversionCase kLists[] = {
    {"unordered_nested", "<ul><li>a</li><li>b<ul><li>c</li><li>d</li></ul></li><li>e</li></ul>",
     "- a\n- b\n  - c\n  - d\n- e"},
    {"ordered_start_and_nested_indent", R"(<ol start="9"><li>nine</li><li>ten<ol><li>sub</li></ol></li></ol>)",
     "9. nine\n10. ten\n    1. sub"},
    {"ordered_bad_start", R"(<ol start="x"><li>a</li><li>b</li></ol>)", "1. a\n2. b"},
    {"unclosed_items", "<ul><li>a<li>b</ul>", "- a\n- b"},
    {"loose_items", "<ul><li><p>one</p></li><li><p>two</p><p>more</p></li></ul>", "- one\n\n- two\n\n  more"},
    {"blocks_in_items", "<ul><li>code:<pre>x\n\ny</pre></li><li><blockquote>q<br>r</blockquote></li></ul>",
     "- code:\n\n  ```\n  x\n\n  y\n  ```\n\n- > q\\\n  > r"},
    {"list_between_paragraphs", "<p>before</p><ul><li>x</li></ul><p>after</p>", "before\n\n- x\n\nafter"},
    {"empty_item_dropped", "<ul><li>a</li><li> </li><li>b</li></ul>", "- a\n- b"},
    {"stray_item", "<p>text</p><li>stray</li>", "text\n\n- stray"},
};
INSTANTIATE_TEST_SUITE_P(Lists, HtmlToMdConversion, testing::ValuesIn(kLists),
                         [](const auto& info) { return std::string(info.param.name); });

const ConversionCase kTables[] = {
    {"pipe_table",
     "<table><thead><tr><th>Name</th><th>Value</th></tr></thead><tbody>"
     "<tr><td>a|b</td><td><code>x|y</code></td></tr><tr><td>one<br>two</td><td></td></tr></tbody></table>",
     "| Name | Value |\n| --- | --- |\n| a\\|b | `x\\|y` |\n| one<br>two | |"},
    {"colspan_and_short_rows", "<table><tr><th colspan=2>Wide</th><th>C</th></tr><tr><td>1</td></tr></table>",
     "| Wide | | C |\n| --- | --- | --- |\n| 1 | | |"},
    {"first_row_is_header_without_th", "<table><tr><td>a</td><td>b</td></tr><tr><td>1</td><td>2</td></tr></table>",
     "| a | b |\n| --- | --- |\n| 1 | 2 |"},
    {"caption_precedes_table",
     "<table><caption>Cap</caption><tr><td>a</td><td>b</td></tr><tr><td>1</td><td>2</td></tr></table>",
     "Cap\n\n| a | b |\n| --- | --- |\n| 1 | 2 |"},
    {"table_in_list_item",
     "<ul><li>t<table><tr><td>a</td><td>b</td></tr><tr><td>1</td><td>2</td></tr></table></li></ul>",
     "- t\n\n  | a | b |\n  | --- | --- |\n  | 1 | 2 |"},
    {"cells_with_blocks_make_layout",
     "<table><tr><td><p>Main</p><p>text</p></td><td>Side</td></tr><tr><td>x</td><td>y</td></tr></table>",
     "Main\n\ntext\n\nSide\n\nx\n\ny"},
    {"nested_table_makes_layout",
     "<table><tr><td>L</td><td><table><tr><td>a</td><td>b</td></tr><tr><td>1</td><td>2</td></tr></table></td></tr>"
     "<tr><td>x</td><td>y</td></tr></table>",
     "L\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n\nx\n\ny"},
    {"single_column_is_layout", "<table><tr><td>a</td></tr><tr><td>b</td></tr></table>", "a\n\nb"},
    {"single_row_is_layout", "<table><tr><td>nav</td><td>body</td></tr></table>", "nav\n\nbody"},
    {"empty_spacer_table_dropped", "<p>a</p><table><tr><td> </td><td><img alt=''></td></tr></table><p>b</p>", "a\n\nb"},
};
INSTANTIATE_TEST_SUITE_P(Tables, HtmlToMdConversion, testing::ValuesIn(kTables),
                         [](const auto& info) { return std::string(info.param.name); });

const ConversionCase kPages[] = {
    {"non_content_dropped",
     "<html><head><title>T</title><style>p{}</style><script>var x;</script></head><body>"
     "<noscript>enable js</noscript><template><p>t</p></template><!-- note --><p hidden>secret</p>"
     "<svg><title>icon</title><text>s</text></svg><p>kept</p><script>y()</script></body></html>",
     "kept"},
    {"script_holding_end_tags", "<p>a</p><script>var s = '</div><p>no</p>' + '</body>';</script><p>b</p>", "a\n\nb"},
    {"unknown_tags_render_children",
     "<p><span>a</span> <custom-tag>b <font>c</font></custom-tag> "
     "<abbr>d</abbr></p><section><x-card>card</x-card></section>",
     "a b c d\n\ncard"},
    // Misnested formatting is closed where its outer element ends, as HTML 4 browsers did; it is not reopened after.
    {"malformed_markup_recovered", "<p>one<p>two <b>bold <i>both</b> after</i></div></span><li>stray",
     "one\n\ntwo **bold *both*** after\n\n- stray"},
    {"article",
     R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Post</title><link rel="stylesheet" href="s.css"></head>
<body>
  <nav><ul><li><a href="/">Home</a></li><li><a href="/blog">Blog</a></li></ul></nav>
  <main>
    <article>
      <h1>Parsing   HTML</h1>
      <p class="lead">
        A <strong>short</strong> guide, see
        <a href="https://example.org/docs?a=1&amp;b=2">the docs</a>.
      </p>
      <h2 id="steps">Steps</h2>
      <ol>
        <li>Install:
          <pre><code class="language-sh">apt-get install libxml2-dev
</code></pre>
        </li>
        <li>Run it.</li>
      </ol>
      <figure><img src="/img/tree.png" alt="The tree"><figcaption>Figure 1</figcaption></figure>
    </article>
  </main>
  <footer><p>&copy; 2024 Example</p></footer>
</body></html>)",
     "- [Home](/)\n- [Blog](/blog)\n\n"
     "# Parsing HTML\n\n"
     "A **short** guide, see [the docs](https://example.org/docs?a=1&b=2).\n\n"
     "## Steps\n\n"
     "1. Install:\n\n   ```sh\n   apt-get install libxml2-dev\n   ```\n\n2. Run it.\n\n"
     "![The tree](/img/tree.png)\n\nFigure 1\n\n"
     "\xC2\xA9 2024 Example"},
};
INSTANTIATE_TEST_SUITE_P(Pages, HtmlToMdConversion, testing::ValuesIn(kPages),
                         [](const auto& info) { return std::string(info.param.name); });

// Text that Markdown would read as syntax is escaped; ordinary prose is left readable.
const ConversionCase kEscapes[] = {
    {"block_starts",
     "<p>1. one</p><p># two</p><p>- three</p><p>+ four</p><p>&gt; five</p><p>---</p><p>2024) six</p><p>===</p>",
     "1\\. one\n\n\\# two\n\n\\- three\n\n\\+ four\n\n\\> five\n\n\\---\n\n2024\\) six\n\n\\==="},
    {"block_start_after_line_break", "<p>a<br>- b<br>3. c</p>", "a\\\n\\- b\\\n3\\. c"},
    {"block_starts_mid_line_kept", "<p>see 1. one # two - three &gt; four</p>", "see 1. one # two - three > four"},
    {"inline_syntax", "<p>*star* _under_ `tick` [a](b) &lt;div&gt; &amp;copy; ~~x~~ a\\*</p>",
     "\\*star\\* \\_under\\_ \\`tick\\` [a\\](b) \\<div> \\&copy; \\~\\~x\\~\\~ a\\\\\\*"},
    {"prose_left_alone", "<p>snake_case 2 * 3 a &lt; b v1.2 AT&amp;T C:\\dir 50% #tag [1] ~ok -- !</p>",
     "snake_case 2 * 3 a < b v1.2 AT&T C:\\dir 50% #tag [1] ~ok -- !"},
    {"words_like_markers_kept", "<p>--verbose</p><p>#hashtag</p><p>2024 was</p>", "--verbose\n\n#hashtag\n\n2024 was"},
};
INSTANTIATE_TEST_SUITE_P(Escapes, HtmlToMdConversion, testing::ValuesIn(kEscapes),
                         [](const auto& info) { return std::string(info.param.name); });

// The shape every output has, whatever the input: trimmed, no line ending in whitespace, and no more than one blank
// line in a row (code blocks keep theirs, so that check is left to inputs without them).
void expect_clean_shape(std::string_view markdown, bool may_hold_code_blocks) {
    const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    if (!markdown.empty()) {
        EXPECT_FALSE(is_blank(markdown.front()) || is_blank(markdown.back())) << markdown;
    }
    for (std::size_t start = 0; start <= markdown.size();) {
        const std::size_t end = std::min(markdown.find('\n', start), markdown.size());
        const std::string_view line = markdown.substr(start, end - start);
        EXPECT_FALSE(!line.empty() && (line.back() == ' ' || line.back() == '\t')) << "line: '" << line << "'";
        start = end + 1;
    }
    if (!may_hold_code_blocks) {
        EXPECT_EQ(markdown.find("\n\n\n"), std::string_view::npos) << markdown;
    }
}

TEST(HtmlToMd, EmptyOrContentlessInputGivesEmptyText) {
    for (const std::string html : {"", " \n\t ", "<html></html>", "<!-- only -->", "<script>x()</script>", "<p> </p>",
                                   "<ul><li></li></ul>", "<b></b><a href='/x'></a>"}) {
        EXPECT_EQ(html_to_md(html), "") << html;
    }
}

TEST(HtmlToMd, InvalidUtf8IsReplacedAndNulBytesDropped) {
    using namespace std::string_literals;
    const std::string replacement = "\xEF\xBF\xBD";
    EXPECT_EQ(html_to_md("<p>a\xFF b\xC3</p>"), "a" + replacement + " b" + replacement);
    EXPECT_EQ(html_to_md("<p>x\0y</p><pre>x\0y</pre>"s), "xy\n\n```\nxy\n```");
    // Surrogates and overlong forms are not UTF-8 either; every byte of them is replaced.
    EXPECT_EQ(html_to_md("<p>\xED\xA0\x80|\xC0\xAF</p>"),
              replacement + replacement + replacement + "|" + replacement + replacement);
    EXPECT_EQ(html_to_md("<p>caf\xC3\xA9 \xF0\x9F\x98\x80</p>"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

// The text arrives as UTF-8 whatever the page declares (a fetched page is decoded first), and a run of text is
// escaped as a whole even where the parser reports it in pieces, around character references.
TEST(HtmlToMd, TextIsReadAsUtf8AndEscapedWhole) {
    EXPECT_EQ(html_to_md("<meta charset='iso-8859-1'><p>caf\xC3\xA9</p>"), "caf\xC3\xA9");
    EXPECT_EQ(
        html_to_md("<meta http-equiv='Content-Type' content='text/html; charset=windows-1252'><p>\xE2\x80\x94</p>"),
        "\xE2\x80\x94");
    EXPECT_EQ(html_to_md("<p>snake&#95;case a&#42;b&#42;c</p>"), "snake_case a\\*b\\*c");
}

struct NestingCase {
    const char* name;
    const char* open;
    int levels;
};

void PrintTo(const NestingCase& c, std::ostream* out) { *out << c.name; }

class HtmlToMdNesting : public testing::TestWithParam<NestingCase> {};

// Pathologically deep pages must neither exhaust the stack (in the parser's clean-up or in the conversion) nor
// lose their text.
TEST_P(HtmlToMdNesting, DeepNestingKeepsText) {
    std::string html;
    for (int i = 0; i < GetParam().levels; ++i) {
        html += GetParam().open;
    }
    html += "deep<p>after";
    const std::string markdown = html_to_md(html);
    EXPECT_NE(markdown.find("after"), std::string::npos);
    EXPECT_LT(markdown.find("deep"), markdown.find("after")) << markdown.substr(0, 200);
    expect_clean_shape(markdown, false);
}

// Neither the parser nor the conversion recurses, and both stay linear in the depth.
// clang-format off
const NestingCase kNesting[] = {
    {"spans", "<span>", 400'000},
    {"blocks", "<div>", 100'000},
    {"wrappers", "<b><i><a href='/x'><s>", 5'000},
    {"code", "<code>", 20'000},
    {"lists", "<ul><li>", 3'000},
    {"quotes", "<blockquote>", 3'000},
    {"tables", "<table><tr><td>", 3'000},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(HtmlToMd, HtmlToMdNesting, testing::ValuesIn(kNesting),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HtmlToMd, LargeDocumentKeepsEveryParagraph) {
    constexpr int kParagraphs = 20'000;
    std::string html = "<html><body>";
    for (int i = 0; i < kParagraphs; ++i) {
        html += "<p>Para " + std::to_string(i) + " <b>bold</b> <a href='/p'>link</a></p>\n";
    }
    const std::string markdown = html_to_md(html);
    EXPECT_EQ(std::count(markdown.begin(), markdown.end(), '\n'), 2 * (kParagraphs - 1));
    EXPECT_TRUE(markdown.starts_with("Para 0 **bold** [link](/p)\n\nPara 1 "));
    EXPECT_TRUE(markdown.ends_with("Para 19999 **bold** [link](/p)"));
}

// Random tag soup mixes the constructs in ways no hand-written case does; the output must keep its shape.
TEST(HtmlToMd, RandomTagSoupKeepsCleanShape) {
    // clang-format off
    const std::vector<std::string> pieces = {
        "<p>", "</p>", "<div>", "</div>", "<ul>", "<ol>", "<ol start=5>", "<li>", "</li>", "</ul>", "</ol>",
        "<blockquote>", "</blockquote>", "<dl><dt>t<dd>d</dl>", "<table>", "<caption>", "<tr>", "<td>",
        "<td colspan=3>", "<th>", "</td>", "</table>", "<pre>", "</pre>", "<table><tr><td><pre>x\n\ny</pre>",
        "<code>", "</code>", "<b>", "</b>", "<em>", "</em>", "<s>", "<a href='/x y'>", "</a>", "<h2>", "</h2>", "<br>",
        "<hr>", "<img src='i.png' alt='i'>", "<svg>", "word", " ", "\n", "  two  words ", "1. ", "- ", "# ", "===",
        "---", "*", "_", "`", "|", "&nbsp;", "<!--c-->", "<script>s()</script>", "\xFF", "<", "&", ">", "\t"};
    // clang-format on
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    for (int document = 0; document < 2'000; ++document) {
        std::string html;
        for (int i = 0; i < 60; ++i) {
            html += pieces[pick(random)];
        }
        SCOPED_TRACE(html);
        expect_clean_shape(html_to_md(html), html.find("<pre>") != std::string::npos);
    }
}

}  // namespace
}  // namespace orvanta
