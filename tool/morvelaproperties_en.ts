<?xml version='1.0' encoding='utf-8'?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="ru">
    <context>
        <name>VikartPropertyClass</name>
        <message>
            <source>Morvela ZUL – управление и администрирование</source>
            <translation>Morvela ZUL</translation>
        </message>
        <message>
            <source>QMainWindow { background-color: white}
QPushButton { background-color: rgb(227, 227, 227) }
QMessageBox { background-color: rgb(227, 227, 227) }
QListWidget { show-decoration-selected: 1}
QListWidget { selection-background-color: rgb(182, 190, 211)}
QMenuBar { background-color: rgb(227, 227, 227) }
QMenuBar::item:!selected { background-color: rgb(227, 227, 227) }
QDialog { background-color: rgb(227, 227, 227) }
QProgressBar {
border: 1px solid grey; 
border-radius: 3px;
background-color: white;
text-align: center;
}
QProgressBar::chunk {background-color:rgb(182, 190, 211);}


</source>
            <translation type="unfinished" />
        </message>
        <message>
            <source>.QWidget {background-color: rgb(222, 228, 228)}
.QTableWidget {background-color: rgb(222, 228, 228)}</source>
            <translation type="unfinished" />
        </message>
        <message>
            <source>Серийный номер</source>
            <translation>Serial number</translation>
        </message>
        <message>
            <source>Модель</source>
            <translation>Model</translation>
        </message>
        <message>
            <source>Доступно памяти</source>
            <translation>Free memory</translation>
        </message>
        <message>
            <source>Дата производства</source>
            <translation>Manufacturing date</translation>
        </message>
        <message>
            <source>Копировать</source>
            <translation>Copy</translation>
        </message>
        <message>
            <source>Обновить</source>
            <translation>Refresh</translation>
        </message>
        <message>
            <source>Смена пароля пользователя</source>
            <translation>Change user password</translation>
        </message>
        <message>
            <source>OK</source>
            <translation type="unfinished" />
        </message>
        <message>
            <source>Текущий пароль пользователя</source>
            <translation>Current user password</translation>
        </message>
        <message>
            <source>Подтверждение пароля пользователя</source>
            <translation>Confirm user password</translation>
        </message>
        <message>
            <source>Новый пароль пользователя</source>
            <translation>New user password</translation>
        </message>
        <message>
            <source>Инициализация</source>
            <translation>Initialization</translation>
        </message>
        <message>
            <source>Запуск</source>
            <translation>Start</translation>
        </message>
        <message>
            <source>Метка изделия</source>
            <translation>Label</translation>
        </message>
        <message>
            <source>QLabel
{
border-top: 0px transparent;
border-bottom: 0px transparent;
border-right: 524px transparent;
border-left: 0px transparent;
border-image: url(:/Images/MainWindowFooter.bmp) 0 524 0 0 repeat repeat; 
}</source>
            <translation type="unfinished" />
        </message>
        <message>
            <source>QPushButton{
padding: 3px;
border-width: 1px;
border-radius: 3px;
border-style: solid;
border-color: gray;
background-color:rgb(227, 227, 227);
}

QPushButton:hover {
padding: 3px;
border-width: 1px;
border-radius: 3px;
border-style: solid;
border-color: gray;
background-color: rgb(222, 228, 228);
}

QPushButton:checked  {
padding: 3px;
border-width: 1px;
border-radius: 3px;
border-style: solid;
border-color: gray;
background-color:rgb(182, 190, 211);
}
</source>
            <translation type="unfinished" />
        </message>
        <message>
            <source>Информация об изделии</source>
            <translation>Morvela ZUL Info</translation>
        </message>
        <message>
            <source>QLabel
{
border-top: 0px transparent;
border-bottom: 0px transparent;
border-right: 0px transparent;
border-left: 524px transparent;
border-image: url(:/Images/MainWindowHeader.bmp) 0 0 0 524 repeat repeat; 

}</source>
            <translation type="unfinished" />
        </message>
        <message>
            <source>Файл</source>
            <translation>File</translation>
        </message>
        <message>
            <source>Язык</source>
            <translation>Language</translation>
        </message>
        <message>
            <source>Справка</source>
            <translation>Help</translation>
        </message>
        <message>
            <source>Выход</source>
            <translation>Exit</translation>
        </message>
        <message>
            <source>Английский (English)</source>
            <translation>English (Английский)</translation>
        </message>
        <message>
            <source>Русский (Russian)</source>
            <translation>Russian (Русский)</translation>
        </message>
        <message>
            <source>О программе</source>
            <translation>About Morvela ZUL</translation>
        </message>
    </context>
    <context>
        <name>aboutDialog</name>
        <message>
            <source>О программе</source>
            <translation>About this program</translation>
        </message>
        <message>
            <source>Morvela ZUL – управление и администрирование,
версия 1.0.6.73
© Zelt</source>
            <translation>Morvela ZUL
version 1.0.6.73
© Zelt</translation>
        </message>
        <message>
            <source>OK</source>
            <translation type="unfinished" />
        </message>
    </context>
    <context>
        <name>VikartProperties</name>
        <message>
            <source>Morvela ZUL</source>
            <translation>Morvela ZUL</translation>
        </message>
        <message>
            <source> Байт</source>
            <translation>Bytes</translation>
        </message>
        <message>
            <source>Более 32КБ</source>
            <translation>More than 32 KB</translation>
        </message>
        <message>
            <source>Дата производства</source>
            <translation>Manufacturing date</translation>
        </message>
        <message>
            <source>Количество файлов</source>
            <translation>Files amount</translation>
        </message>
        <message>
            <source>Введенные значения паролей не совпадают.</source>
            <translation>New password values do not match.</translation>
        </message>
        <message>
            <source>Смена пароля пользователя прошла успешно.</source>
            <translation>User password changed.</translation>
        </message>
        <message>
            <source>Внимание! В процессе инициализации все данные из памяти электронного ключа будут удалены.</source>
            <translation>Caution! During initialization all data stored in device memory will be erased.</translation>
        </message>
        <message>
            <source>Продолжить</source>
            <translation>Continue</translation>
        </message>
        <message>
            <source>Отмена</source>
            <translation>Cancel</translation>
        </message>
        <message>
            <source>Инициализация завершена успешно.</source>
            <translation>Morvela ZUL initialized.</translation>
        </message>
        <message>
            <source>Пароль должен удовлетворять следующим требованиям:

1. длина не менее 6 символов;
2. обязательно наличие хотя бы одной строчной буквы (русской или английской);
3. обязательно наличие хотя бы одной прописной буквы (русской или английской);
4. обязательно наличие хотя бы одной цифры, либо символа, не принадлежащего к алфавитно-цифровому набору.

Пример: Tosku5.</source>
            <translation>Password wust comply with the following rules:
1. password length must 6 symbols or more;
2. password must contain at least one lower-case letter (Russian or English);
3. password must contain at least one capital letter (Russian or English);
4. password must contain at least one numerical character or non-alphanumeric symbol.

Example: Tosku5.</translation>
        </message>
    </context>
    <context>
        <name>Token</name>
        <message>
            <source>Апплет не найден.</source>
            <translation>Applet not found.</translation>
        </message>
        <message>
            <source>Ошибка при выборе апплета.</source>
            <translation>Select applet failed.</translation>
        </message>
        <message>
            <source>Инициализация невозможна: ключ администратора не задан в файле %1.</source>
            <translation>Initialization is not possible: the administrator key is not set in file %1.</translation>
        </message>
        <message>
            <source>Инициализация невозможна: ПИН-код администратора не задан в файле %1.</source>
            <translation>Initialization is not possible: the administrator PIN is not set in file %1.</translation>
        </message>
    </context>
    <context>
        <name>TokenContainer</name>
        <message>
            <source>Апплет не найден.</source>
            <translation>Applet not found.</translation>
        </message>
    </context>
    <context>
        <name>Crypto</name>
        <message>
            <source>Внутренняя ошибка.</source>
            <translation>Internal error.</translation>
        </message>
    </context>
    <context>
        <name>SCCommunicator</name>
        <message>
            <source>Ошибка при подключении к изделию.</source>
            <translation>Failed to connect.</translation>
        </message>
        <message>
            <source>Ошибка при установке транзакции.</source>
            <translation>Failed to begin transaction.</translation>
        </message>
        <message>
            <source>Ошибка при завершении транзакции.</source>
            <translation>Failed to end transaction.</translation>
        </message>
        <message>
            <source>Ошибка при взаимодействии с изделием.</source>
            <translation>Error while exchanging data.</translation>
        </message>
    </context>
    <context>
        <name>SCCommunicatorZul</name>
        <message>
            <source>Неверный пароль.</source>
            <translation>Invalid password.</translation>
        </message>
        <message>
            <source>Произошла ошибка.</source>
            <translation>An error has occured.</translation>
        </message>
        <message>
            <source>Электронный ключ заблокирован в результате превышения допустимого числа неудачных попыток ввода пароля пользователя. Выполните инициализацию устройства.</source>
            <translation>Morvela blocked.</translation>
        </message>
    </context>
    <context>
        <name>SCCommunicatorPica</name>
        <message>
            <source>Morvela MX</source>
            <translation>Morvela MX</translation>
        </message>
        <message>
            <source>Файл не найден.</source>
            <translation>File not found.</translation>
        </message>
        <message>
            <source>Файловая система полностью заполнена.</source>
            <translation>No empty space.</translation>
        </message>
        <message>
            <source>Неверный тип ПИН-кода.</source>
            <translation>Invalid PIN-code.</translation>
        </message>
        <message>
            <source>ПИН-код не инициализирован</source>
            <translation>PIN-code not initialized.</translation>
        </message>
        <message>
            <source>Неверная длина ПИН-кода.</source>
            <translation>Wrong PIN-code lenth.</translation>
        </message>
        <message>
            <source>Электронный ключ заблокирован в результате превышения допустимого числа неудачных попыток ввода пароля пользователя. Выполните инициализацию устройства.</source>
            <translation>Morvela blocked.</translation>
        </message>
        <message>
            <source>Неверный пароль.</source>
            <translation>Invalid password.</translation>
        </message>
        <message>
            <source>ПИН-код уже инициализирован.</source>
            <translation>PIN-code allredy initialized.</translation>
        </message>
        <message>
            <source>Для выполнения операции предъявите ПИН-код.</source>
            <translation>Operation needs PIN-code.</translation>
        </message>
        <message>
            <source>Неверное смещение или длина.</source>
            <translation>Wrong offset or lenth.</translation>
        </message>
        <message>
            <source>Неверные параметры.</source>
            <translation>Wrong parameters.</translation>
        </message>
        <message>
            <source>Произошла ошибка.</source>
            <translation>An error has occured.</translation>
        </message>
    </context>
</TS>