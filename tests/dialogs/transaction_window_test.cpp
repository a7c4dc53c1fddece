// The transaction-details window on realistic transfers, drawn off screen: every label as
// laid out shows its whole text (wrapped at its font and column width), no label covers
// another, and a list taller than the view scrolls.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QScrollBar>
#include <QTextLayout>
#include <string>
#include <vector>

#include "DialogTestSupport.h"
#include "views/TransInfoWindow.h"

namespace {

struct Row {
  std::string name;
  std::string value;
  bool bold = false;
};

struct Transfer {
  const char* what;
  int64_t language;
  std::vector<Row> rows;
};

std::string TransactionText(const std::vector<Row>& rows) {
  std::string text;
  for (const Row& r : rows) text += r.name + ":" + r.value + (r.bold ? "black" : "") + "\n";
  return text;
}

// Fifteen rows of a payroll batch, English and Chinese mixed.
std::vector<Row> PayrollBatch() {
  std::vector<Row> rows = {
      {"Batch reference", "PAY-2024-09-30-000417:SZ:FUTIAN"},
      {"付款账户名称", "深圳前海微众国际贸易物流有限公司（人力资源共享服务中心）"},
      {"Debit account", "62220215070012345678901", true},
      {"Total amount", "CNY 1,284,516.37", true},
      {"Number of payees", "214"},
      {"Value date and time", "2024-09-30 14:23:05"},
  };
  for (int i = 1; i <= 9; ++i) {
    rows.push_back({"收款人 " + std::to_string(i) + " 账号", "6222 0215 0700 1234 56" + std::to_string(i) + "0 " +
                                                             std::string(i % 3 == 0 ? "招商银行深圳分行营业部" : "")});
  }
  return rows;
}

const std::vector<Transfer>& Transfers() {
  static const std::vector<Transfer> transfers = {
      {"one amount", 1033, {{"Amount", "CNY 128,500.00", true}}},
      {"a realistic transfer",
       1033,
       {
           {"Payee", "Shenzhen Qianhai Weizhong International Trade and Logistics Co., Ltd.", true},
           {"Payee account", "62220215070012345678901", true},
           {"Payee bank", "Industrial and Commercial Bank of China, Shenzhen Futian Sub-branch"},
           {"Amount", "CNY 128,500.00", true},
           {"Time", "2024-09-30 14:23:05"},
           {"Purpose",
            "Second instalment for invoice INV-2024-0917 (container freight Yantian to Rotterdam, "
            "20 x 40ft HC), as agreed in contract SZQH/2024/0311 of 11 March 2024"},
       }},
      {"a Chinese transfer",
       2052,
       {
           {"收款人名称", "深圳前海微众国际贸易物流有限公司", true},
           {"收款账号", "6222 0215 0700 1234 5678 901", true},
           {"收款银行", "中国工商银行股份有限公司深圳福田支行"},
           {"金额", "人民币 128,500.00 元（壹拾贰万捌仟伍佰元整）", true},
           {"交易时间", "2024-09-30 14:23:05"},
           {"用途", "支付2024年第三季度集装箱海运费及港杂费，发票号码 INV-2024-0917，合同编号 SZQH/2024/0311"},
       }},
      {"long names and words wider than a column",
       1033,
       {
           {"Name of the beneficiary's bank as registered with the clearing house", "HSBC Hong Kong"},
           {"SWIFT message reference", "TXN20240930142305123456789012345678901234567890ABCDEF"},
           {"Remittance information", "https://pay.example.com/invoices/2024/09/INV-2024-0917?lang=en"},
           {"Charges", "SHA"},
       }},
      {"a payroll batch of fifteen rows", 2052, PayrollBatch()},
  };
  return transfers;
}

// The rectangle inside a label's border and margin where its text is drawn.
QRect TextArea(const QLabel& label) {
  const int m = label.margin();
  return label.contentsRect().adjusted(m, m, -m, -m);
}

TEST(TransactionWindow, EveryLabelShowsItsWholeTextAndNoneCoversAnother) {
  talmor::test::TestApplication();
  for (const Transfer& t : Transfers()) {
    SCOPED_TRACE(t.what);
    TransInfoWindow window(TransactionText(t.rows), t.language);
    window.Show();
    const std::vector<QLabel*>& labels = window.labels();
    ASSERT_EQ(labels.size(), 2 * t.rows.size());
    const QRect document = window.document()->rect();
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const QLabel& label = *labels[i];
      const Row& row = t.rows[i / 2];
      const bool isName = i % 2 == 0;
      // The whole text, every ":" of the value included.
      EXPECT_EQ(TransInfoWindow::ShownText(label).toStdString(), isName ? row.name + ":" : row.value);
      EXPECT_EQ(label.font().bold(), row.bold) << row.name;
      EXPECT_TRUE(document.contains(label.geometry())) << row.name;
      // As the label draws it: its lines fit inside the border, none cut off.
      const QRect area = TextArea(label);
      const QRect drawn = QFontMetrics(label.font()).boundingRect(area, Qt::TextWordWrap | label.alignment(),
                                                                  label.text());
      EXPECT_LE(drawn.height(), area.height()) << label.text().toStdString();
      EXPECT_LE(drawn.width(), area.width()) << label.text().toStdString();
      EXPECT_GE(label.height(), label.heightForWidth(label.width())) << row.name;
      for (std::size_t j = i + 1; j < labels.size(); ++j) {
        EXPECT_FALSE(label.geometry().intersects(labels[j]->geometry()))
            << TransInfoWindow::ShownText(label).toStdString() << " / "
            << TransInfoWindow::ShownText(*labels[j]).toStdString();
      }
    }
    // The rows follow each other downwards in the text's order.
    for (std::size_t i = 2; i < labels.size(); i += 2) {
      EXPECT_GT(labels[i]->geometry().top(), labels[i - 2]->geometry().bottom());
    }
    // A list taller than the view scrolls to its last row.
    const QScrollArea& scroll = *window.scroll();
    const bool taller = window.document()->height() > scroll.viewport()->height();
    EXPECT_EQ(scroll.verticalScrollBar()->maximum() > 0, taller);
    if (t.rows.size() >= 15) EXPECT_TRUE(taller);
    EXPECT_LE(window.document()->width(), scroll.viewport()->width());
    window.CloseFromCaller();
  }
}

TEST(TransactionWindow, WordsStayWholeWhereTheyFitAndLongOnesBreak) {
  talmor::test::TestApplication();
  TransInfoWindow window(
      "Purpose:Second instalment for invoice INV-2024-0917\n"
      "Reference:TXN20240930142305123456789012345678901234567890ABCDEF\n",
      1033);
  window.Show();
  const QString purpose = window.labels()[1]->text();
  const QString reference = window.labels()[3]->text();
  // Blanks are where a fitting text breaks; a word wider than the column may break inside.
  EXPECT_EQ(purpose, "Second instalment for invoice INV-2024-0917");
  EXPECT_GT(reference.size(), TransInfoWindow::ShownText(*window.labels()[3]).size());
  window.CloseFromCaller();
}

// The lines a list label draws: its text laid out by Qt as the label lays out its plain
// text, in the label's font and text area, each line as the user reads it (the marks that
// steer the breaks taken out).
std::vector<QString> DrawnLines(const QLabel& label) {
  const QRect area = TextArea(label);
  QTextLayout layout(label.text(), label.font());
  QTextOption option(label.alignment());
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  std::vector<QString> lines;
  qreal height = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(area.width());
    height += line.height();
    QString shown = label.text().mid(line.textStart(), line.textLength());
    shown.remove(QChar(0x200B)).replace(QChar(0x00A0), u' ');
    lines.push_back(shown.trimmed());
  }
  layout.endLayout();
  // The same lines as the label measures for itself.
  const QRect measured =
      QFontMetrics(label.font()).boundingRect(area, Qt::TextWordWrap | label.alignment(), label.text());
  EXPECT_EQ(qCeil(height), measured.height()) << label.text().toStdString();
  return lines;
}

// A number of a transaction text, and how its characters (blanks not counted) fall on the
// lines of its label: the count on each line it reaches.
std::vector<int> Spread(const std::vector<QString>& lines, const QString& number) {
  QString plain;
  std::vector<int> lineOf;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (const QChar c : lines[i]) {
      if (c == u' ') continue;
      plain += c;
      lineOf.push_back(static_cast<int>(i));
    }
  }
  QString compact = number;
  compact.remove(u' ');
  const qsizetype at = plain.indexOf(compact);
  if (at < 0) return {};
  std::vector<int> spread;
  int current = -1;
  for (qsizetype i = at; i < at + compact.size(); ++i) {
    if (lineOf[i] != current) {
      spread.push_back(0);
      current = lineOf[i];
    }
    ++spread.back();
  }
  return spread;
}

struct NumberRow {
  const char* what;
  int64_t language;
  std::string name;
  std::string value;
  std::vector<QString> numbers;  // as they stand in the value
  bool bold = false;
};

// Realistic values whose numbers the customer compares with the token's display.
const std::vector<NumberRow>& NumberRows() {
  static const std::vector<NumberRow> rows = {
      {"account number alone", 1033, "Payee account", "6217 8501 0000 1234 5678 90", {"6217 8501 0000 1234 5678 90"}, true},
      {"account number after a name", 1033, "Payee", "Zhang Wei 6217 8501 0000 1234 5678 90",
       {"6217 8501 0000 1234 5678 90"}, true},
      {"account number after a bank", 1033, "Payee bank and account",
       "Industrial and Commercial Bank of China 6222 0215 0700 1234 5678 901", {"6222 0215 0700 1234 5678 901"}},
      {"masked account number", 1033, "Debit account", "Payroll card 6217 **** **** 5678 90",
       {"6217 **** **** 5678 90"}, true},
      {"reference longer than a line, a digit at its end", 1033, "Reference",
       "2024 0930 1423 0512 3456 7890 1234 5678 9012 3456 5", {"2024 0930 1423 0512 3456 7890 1234 5678 9012 3456 5"}},
      {"reference after a word, a digit at its end", 1033, "Reference", "TXN 2024 0930 1423 0512 3456 7890 1234 5",
       {"2024 0930 1423 0512 3456 7890 1234 5"}},
      {"reference in one piece longer than a line", 1033, "Reference", "REF20240930142305123456789",
       {"REF20240930142305123456789"}},
      {"amount with its currency", 1033, "Amount", "CNY 1,284,516.37 (one million two hundred and eighty-four thousand)",
       {"1,284,516.37"}, true},
      {"times with seconds", 1033, "Time", "Requested 2024-09-30 14:23:05, executed 2024-10-01 09:00:00",
       {"2024-09-30 14:23:05", "2024-10-01 09:00:00"}},
      {"account number in Chinese", 2052, "收款账号", "6217 8501 0000 1234 5678 90", {"6217 8501 0000 1234 5678 90"},
       true},
      {"account number after a Chinese name", 2052, "收款人", "深圳前海微众国际贸易物流有限公司 6222 0215 0700 1234 5678 901",
       {"6222 0215 0700 1234 5678 901"}, true},
      {"serial number longer than a line in Chinese", 2052, "交易流水号",
       "2024 0930 1423 0512 3456 7890 1234 5678 9012 3456 7890 1234 3",
       {"2024 0930 1423 0512 3456 7890 1234 5678 9012 3456 7890 1234 3"}},
      {"serial number after a word in Chinese", 2052, "交易流水号", "流水号 2024 0930 1423 0512 3456 7890 1",
       {"2024 0930 1423 0512 3456 7890 1"}},
      {"amount in Chinese", 2052, "金额", "人民币 1,284,516.37 元（壹佰贰拾捌万肆仟伍佰壹拾陆元叁角柒分）", {"1,284,516.37"},
       true},
      {"time with seconds in Chinese", 2052, "交易时间", "2024年9月30日 2024-09-30 14:23:05", {"2024-09-30 14:23:05"}},
      {"references inside Chinese text", 2052, "用途",
       "支付2024年第三季度集装箱海运费及港杂费，发票号码 INV-2024-0917，合同编号 SZQH/2024/0311",
       {"INV-2024-0917", "SZQH/2024/0311"}},
  };
  return rows;
}

// No number is left with one or two characters on a line of its own, and a number that
// fits the column is never broken: checked on the labels as the window lays them out.
TEST(TransactionWindow, NumbersKeepTheirGroupsTogether) {
  talmor::test::TestApplication();
  for (const NumberRow& row : NumberRows()) {
    SCOPED_TRACE(row.what);
    TransInfoWindow window(row.name + ":" + row.value + (row.bold ? "black" : "") + "\n", row.language);
    window.Show();
    ASSERT_EQ(window.labels().size(), 2u);
    const QLabel& label = *window.labels()[1];
    EXPECT_EQ(TransInfoWindow::ShownText(label).toStdString(), row.value);
    const std::vector<QString> lines = DrawnLines(label);
    QString all;
    for (const QString& line : lines) all += "[" + line + "]";
    const int column = TextArea(label).width();
    for (const QString& number : row.numbers) {
      const std::vector<int> spread = Spread(lines, number);
      ASSERT_FALSE(spread.empty()) << number.toStdString() << " not shown in " << all.toStdString();
      for (const int piece : spread) EXPECT_GE(piece, 3) << number.toStdString() << " in " << all.toStdString();
      // Clearly narrower than the column: whole on one line.
      if (QFontMetrics(label.font()).horizontalAdvance(number) < column - 4) {
        EXPECT_EQ(spread.size(), 1u) << number.toStdString() << " in " << all.toStdString();
      }
    }
    window.CloseFromCaller();
  }
}

}  // namespace
