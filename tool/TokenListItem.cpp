/*
 * Builds one row widget with the icon on the left and two left-aligned labels stacked above a
 * stretching spacer, with no margins. The icon is drawn at its first available normal size, scaled
 * to fit 65 pixels wide. The label text can be read and replaced later; the serial can only be
 * read.
 */
#include "TokenListItem.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QVBoxLayout>

TokenListItem::TokenListItem(QIcon icon, QString label, QString serial, QWidget* parent)
    : QWidget(parent)
    , layout(new QHBoxLayout(this))
    , iconLabel(new QLabel(this))
    , textLayout(new QVBoxLayout)
    , labelLine(new QLabel(label, this))
    , serialLine(new QLabel(serial, this))
{
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(iconLabel);
    layout->addLayout(textLayout, 0);

    textLayout->setContentsMargins(0, 0, 0, 0);
    textLayout->setSpacing(0);
    for (QLabel* line : {labelLine, serialLine}) {
        line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        line->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        textLayout->addWidget(line);
    }
    // The spacer takes the extra height, so both text lines stay at the top of the row.
    textLayout->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));

    const QList<QSize> sizes = icon.availableSizes(QIcon::Normal, QIcon::Off);
    // An icon without available sizes leaves the icon label without a pixmap.
    if (!sizes.isEmpty()) {
        // E.g. a 32x32 icon becomes 65x65 and a 128x64 one 65x32; the 1024 height bound rarely
        // limits.
        const QSize size = sizes.first().scaled(65, 1024, Qt::KeepAspectRatio);
        iconLabel->setPixmap(icon.pixmap(size, QIcon::Normal, QIcon::Off));
    }
}

QString TokenListItem::label() const
{
    return labelLine->text();
}

void TokenListItem::setLabel(const QString& label)
{
    labelLine->setText(label);
}

QString TokenListItem::serial() const
{
    return serialLine->text();
}
