// The English catalog and the images compiled into the program.
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QResource>
#include <QTranslator>

#include <gtest/gtest.h>

namespace {

// One catalog lookup case. Each entry becomes one CatalogTest parameter, and the pair of context
// and source is the key.
struct Entry
{
    const char* context;
    const char* source;
    const char* english;  // nullptr: no translation, the source text applies
};

// The Russian "device blocked" text is shared by two entries, one in SCCommunicatorZul and one in
// SCCommunicatorPica. Each must map to the same English text in its own context.
const char blocked[] =
    "Электронный ключ заблокирован в результате превышения допустимого числа неудачных попыток ввода пароля "
    "пользователя. Выполните инициализацию устройства.";

// The source text is the whole multi-line Russian message. Lookup matches it byte for byte,
// newlines included, so any change to this literal must also be made in the catalog.
const char rulesRu[] =
    "Пароль должен удовлетворять следующим требованиям:\n\n1. длина не менее 6 символов;\n"
    "2. обязательно наличие хотя бы одной строчной буквы (русской или английской);\n"
    "3. обязательно наличие хотя бы одной прописной буквы (русской или английской);\n"
    "4. обязательно наличие хотя бы одной цифры, либо символа, не принадлежащего к алфавитно-цифровому набору.\n\n"
    "Пример: Tosku5.";
const char rulesEn[] =
    "Password wust comply with the following rules:\n1. password length must 6 symbols or more;\n"
    "2. password must contain at least one lower-case letter (Russian or English);\n"
    "3. password must contain at least one capital letter (Russian or English);\n"
    "4. password must contain at least one numerical character or non-alphanumeric symbol.\n\nExample: Tosku5.";

// Some source texts appear in more than one context, such as "Дата производства", "О программе"
// and "OK". Each appearance is checked on its own, because the catalog keys every message by its
// context as well as its text.
const Entry entries[] = {
    {"VikartPropertyClass", "Morvela ZUL – управление и администрирование", "Morvela ZUL"},
    {"VikartPropertyClass", "Выход", "Exit"},
    {"VikartPropertyClass", "Английский (English)", "English (Английский)"},
    {"VikartPropertyClass", "Русский (Russian)", "Russian (Русский)"},
    {"VikartPropertyClass", "О программе", "About Morvela ZUL"},
    {"VikartPropertyClass", "Копировать", "Copy"},
    {"VikartPropertyClass", "Обновить", "Refresh"},
    {"VikartPropertyClass", "Серийный номер", "Serial number"},
    {"VikartPropertyClass", "Модель", "Model"},
    {"VikartPropertyClass", "Доступно памяти", "Free memory"},
    {"VikartPropertyClass", "Дата производства", "Manufacturing date"},
    {"VikartPropertyClass", "Смена пароля пользователя", "Change user password"},
    {"VikartPropertyClass", "OK", nullptr},
    {"VikartPropertyClass", "Текущий пароль пользователя", "Current user password"},
    {"VikartPropertyClass", "Подтверждение пароля пользователя", "Confirm user password"},
    {"VikartPropertyClass", "Новый пароль пользователя", "New user password"},
    {"VikartPropertyClass", "Инициализация", "Initialization"},
    {"VikartPropertyClass", "Запуск", "Start"},
    {"VikartPropertyClass", "Метка изделия", "Label"},
    {"VikartPropertyClass", "Информация об изделии", "Morvela ZUL Info"},
    {"VikartPropertyClass", "Файл", "File"},
    {"VikartPropertyClass", "Язык", "Language"},
    {"VikartPropertyClass", "Справка", "Help"},
    {"VikartProperties", "Morvela ZUL", "Morvela ZUL"},
    {"VikartProperties", " Байт", "Bytes"},
    {"VikartProperties", "Более 32КБ", "More than 32 KB"},
    {"VikartProperties", "Дата производства", "Manufacturing date"},
    {"VikartProperties", "Количество файлов", "Files amount"},
    {"VikartProperties", "Введенные значения паролей не совпадают.", "New password values do not match."},
    {"VikartProperties", "Смена пароля пользователя прошла успешно.", "User password changed."},
    {"VikartProperties", "Внимание! В процессе инициализации все данные из памяти электронного ключа будут удалены.",
     "Caution! During initialization all data stored in device memory will be erased."},
    {"VikartProperties", "Продолжить", "Continue"},
    {"VikartProperties", "Отмена", "Cancel"},
    {"VikartProperties", "Инициализация завершена успешно.", "Morvela ZUL initialized."},
    {"VikartProperties", rulesRu, rulesEn},
    {"aboutDialog", "О программе", "About this program"},
    {"aboutDialog", "OK", nullptr},
    {"aboutDialog", "Morvela ZUL – управление и администрирование,\nверсия " MORVELA_VERSION "\n© Zelt",
     "Morvela ZUL\nversion " MORVELA_VERSION "\n© Zelt"},
    {"Token", "Апплет не найден.", "Applet not found."},
    {"Token", "Ошибка при выборе апплета.", "Select applet failed."},
    {"TokenContainer", "Апплет не найден.", "Applet not found."},
    {"Crypto", "Внутренняя ошибка.", "Internal error."},
    {"SCCommunicator", "Ошибка при подключении к изделию.", "Failed to connect."},
    {"SCCommunicator", "Ошибка при установке транзакции.", "Failed to begin transaction."},
    {"SCCommunicator", "Ошибка при завершении транзакции.", "Failed to end transaction."},
    {"SCCommunicator", "Ошибка при взаимодействии с изделием.", "Error while exchanging data."},
    {"SCCommunicatorZul", "Неверный пароль.", "Invalid password."},
    {"SCCommunicatorZul", "Произошла ошибка.", "An error has occured."},
    {"SCCommunicatorZul", blocked, "Morvela blocked."},
    {"SCCommunicatorPica", "Morvela MX", "Morvela MX"},
    {"SCCommunicatorPica", "Файл не найден.", "File not found."},
    {"SCCommunicatorPica", "Файловая система полностью заполнена.", "No empty space."},
    {"SCCommunicatorPica", "Неверный тип ПИН-кода.", "Invalid PIN-code."},
    {"SCCommunicatorPica", "ПИН-код не инициализирован", "PIN-code not initialized."},
    {"SCCommunicatorPica", "Неверная длина ПИН-кода.", "Wrong PIN-code lenth."},
    {"SCCommunicatorPica", blocked, "Morvela blocked."},
    {"SCCommunicatorPica", "Неверный пароль.", "Invalid password."},
    {"SCCommunicatorPica", "ПИН-код уже инициализирован.", "PIN-code allredy initialized."},
    {"SCCommunicatorPica", "Для выполнения операции предъявите ПИН-код.", "Operation needs PIN-code."},
    {"SCCommunicatorPica", "Неверное смещение или длина.", "Wrong offset or lenth."},
    {"SCCommunicatorPica", "Неверные параметры.", "Wrong parameters."},
    {"SCCommunicatorPica", "Произошла ошибка.", "An error has occured."},
    // The administrator key and PIN that initialization needs are read from a
    // configuration file instead of being built into the program; these two
    // say that the file lacks one.
    {"Token", "Инициализация невозможна: ключ администратора не задан в файле %1.",
     "Initialization is not possible: the administrator key is not set in file %1."},
    {"Token", "Инициализация невозможна: ПИН-код администратора не задан в файле %1.",
     "Initialization is not possible: the administrator PIN is not set in file %1."},
};

// The English catalog is loaded once for the whole parameterised suite and shared through a static
// pointer. Every case reads it and none modifies it.
class CatalogTest : public ::testing::TestWithParam<Entry>
{
protected:
    // If the load fails, ASSERT_TRUE only returns from this function and leaves an empty
    // translator in place. Every entry that expects English text then fails, instead of the suite
    // crashing on a null pointer.
    static void SetUpTestSuite()
    {
        translator = new QTranslator;
        ASSERT_TRUE(translator->load(QStringLiteral(":/morvelaproperties_en")));
    }
    // Deletes the translator and resets the pointer to null, so no later suite can reach a
    // dangling translator.
    static void TearDownTestSuite()
    {
        delete translator;
        translator = nullptr;
    }
    static QTranslator* translator;
};

// Stays null until SetUpTestSuite runs; no test body reads it before then.
QTranslator* CatalogTest::translator = nullptr;

// translate takes the context and source as UTF-8 byte strings, which is what the literals in
// entries are. A null QString means the catalog has no message for that context and source.
TEST_P(CatalogTest, FindsTheEnglishTextByContextAndUtf8Source)
{
    const Entry& e = GetParam();
    const QString found = translator->translate(e.context, e.source);
    if (e.english)
        EXPECT_EQ(found.toStdString(), e.english);
    else
        EXPECT_TRUE(found.isNull()) << "an empty translation would hide the source text: " << found.toStdString();
}

// ValuesIn creates one test instance per element of entries, so adding a row adds a test.
INSTANTIATE_TEST_SUITE_P(AllMessages, CatalogTest, ::testing::ValuesIn(entries));

// Each of these source texts is translated in some other context but absent from the one given
// here. The check shows that a text's context is part of the lookup key.
TEST(CatalogLookup, ATextOutsideItsContextStaysRussian)
{
    QTranslator translator;
    ASSERT_TRUE(translator.load(QStringLiteral(":/morvelaproperties_en")));
    EXPECT_TRUE(translator.translate("Token", "Ошибка при подключении к изделию.").isNull());
    EXPECT_TRUE(translator.translate("SCCommunicatorZul", "Ошибка при взаимодействии с изделием.").isNull());
    EXPECT_TRUE(translator.translate("VikartPropertyClass", "Количество файлов").isNull());
}

// The load call's return value is ignored; whether a catalog was found is judged by isEmpty
// instead. QTranslator::load removes trailing "_part" pieces until a file is found. For example,
// "en_US" tries morvelaproperties_en_US, then morvelaproperties_en, which exists. "C" and "" fall
// back to morvelaproperties alone, which does not exist.
TEST(CatalogLookup, TheLanguageCodesOfTheSettingsFindTheCatalogOrNone)
{
    struct Case
    {
        const char* code;
        bool found;
    } cases[] = {{"en_EN", true}, {"en_US", true}, {"en_GB", true}, {"en", true},
                 {"ru_RU", false}, {"de_DE", false}, {"C", false}, {"", false}};
    for (const Case& c : cases) {
        QTranslator translator;
        translator.load(QStringLiteral(":/morvelaproperties_") + QLatin1String(c.code));
        EXPECT_EQ(!translator.isEmpty(), c.found) << c.code;
    }
}

// The catalog must sit at the resource root under its .qm name. Its first 16 bytes must equal the
// fixed signature below.
TEST(CatalogFile, IsAQtCatalogAtTheResourceRoot)
{
    QFile file(QStringLiteral(":/morvelaproperties_en.qm"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray magic = QByteArray::fromHex("3CB86418CAEF9C95CD211CBF60A1BDDD");
    EXPECT_EQ(file.read(16), magic);
}

// Expected decoded size of one compiled-in image. The bmp field picks which format checks apply.
struct Picture
{
    const char* path;
    int width;
    int height;
    bool bmp;
};

const Picture pictures[] = {
    {":/Images/icon.png", 32, 32, false},
    {":/Images/TokenIcon.png", 83, 45, false},
    {":/Images/MorvelaLilIcon.png", 83, 45, false},
    {":/Images/MorvelaGRIcon.png", 83, 45, false},
    {":/Images/Morvela_Pica.png", 83, 45, false},
    {":/Images/SmartCardIcon.png", 83, 45, false},
    {":/Images/MainWindowHeader.bmp", 525, 59, true},
    {":/Images/MainWindowFooter.bmp", 525, 44, true},
};

// Has no fixture state of its own; it exists only to carry a Picture parameter.
class PictureTest : public ::testing::TestWithParam<Picture>
{
};

// Reads four bytes starting at the given offset, most significant first, with no bounds check. For
// example, 00 00 00 0D gives 13. Callers keep at + 8 within the data.
quint32 bigEndian32(const QByteArray& bytes, int at)
{
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData() + at);
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3];
}

// Walks from the highest byte down to the lowest, shifting each in. For example, bytes 18 00 at
// offset 28 give 0x0018, which is 24.
quint32 littleEndian(const QByteArray& bytes, int at, int width)
{
    quint32 value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | uchar(bytes.at(at + i));
    return value;
}

// Decodes the whole file with QImage to check its size. It then inspects the raw bytes for format
// details that decoding hides.
TEST_P(PictureTest, HasItsSizeFormatAndStorage)
{
    const Picture& p = GetParam();
    QFile file(QString::fromLatin1(p.path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << p.path;
    const QByteArray bytes = file.readAll();
    const QImage image = QImage::fromData(bytes);
    EXPECT_EQ(image.size(), QSize(p.width, p.height));

    // QResource reports how the resource compiler stored the file, independent of the image format
    // itself.
    const QResource resource(QString::fromLatin1(p.path));
    if (p.bmp) {
        EXPECT_EQ(resource.compressionAlgorithm(), QResource::ZlibCompression);
        // 54 bytes covers the 14-byte BMP file header plus the 40-byte info header. This
        // guarantees the reads at offsets 28 through 33 stay in range.
        ASSERT_GE(bytes.size(), 54);
        EXPECT_EQ(bytes.left(2), QByteArray("BM"));
        // Offset 28 holds the bits-per-pixel field and offset 30 holds the compression field. A
        // value of 0 there means uncompressed pixel data.
        EXPECT_EQ(littleEndian(bytes, 28, 2), 24u) << "bits per pixel";
        EXPECT_EQ(littleEndian(bytes, 30, 4), 0u) << "compression";
        return;
    }
    // Images that are not BMP are expected to be PNG and to be stored with no compression.
    EXPECT_EQ(resource.compressionAlgorithm(), QResource::NoCompression);
    ASSERT_EQ(bytes.left(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
    QStringList chunks;
    // Each PNG chunk has a 4-byte length, a 4-byte type, its data and a 4-byte CRC, so the next
    // chunk starts 12 + length bytes later. For example, the first chunk at 8 is IHDR with length
    // 13, so the next one starts at 33. The loop stops once fewer than 8 bytes remain.
    for (int at = 8; at + 8 <= bytes.size();) {
        const quint32 length = bigEndian32(bytes, at);
        const QByteArray type = bytes.mid(at + 4, 4);
        chunks << QString::fromLatin1(type);
        // IHDR data starts 8 bytes into the chunk, after 4 bytes of width and 4 of height. That
        // puts the bit depth at offset 16 and the colour type at offset 17.
        if (type == "IHDR") {
            EXPECT_EQ(uchar(bytes.at(at + 16)), 8) << "bit depth";
            EXPECT_EQ(uchar(bytes.at(at + 17)), 6) << "colour type RGBA";
        }
        at += 12 + int(length);
    }
    // Every chunk found must be IHDR, IDAT or IEND, so any ancillary chunk in an image fails this
    // test.
    for (const QString& chunk : chunks)
        EXPECT_TRUE(chunk == "IHDR" || chunk == "IDAT" || chunk == "IEND") << p.path << ": chunk " << chunk.toStdString();
}

INSTANTIATE_TEST_SUITE_P(AllPictures, PictureTest, ::testing::ValuesIn(pictures));

// Checks the catalog's storage separately from CatalogFile, which only verifies its name, location
// and signature.
TEST(CatalogStorage, IsStoredUncompressed)
{
    EXPECT_EQ(QResource(QStringLiteral(":/morvelaproperties_en.qm")).compressionAlgorithm(), QResource::NoCompression);
}

} // namespace
