#include "gui/qt/installer_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

namespace velmorant::gui {

namespace {

constexpr int kLogoWidth = 200;
constexpr int kLogoHeight = 120;
constexpr int kProgressSteps = 1000;

QString qstr(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Draws the picture as large as its area allows, proportions kept, centred.
class LogoView : public QWidget {
 public:
  LogoView(QPixmap pixmap, QWidget* parent) : QWidget(parent), pixmap_(std::move(pixmap)) {
    setMinimumSize(kLogoWidth, kLogoHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return {kLogoWidth, kLogoHeight}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QSize size = pixmap_.size().scaled(this->size(), Qt::KeepAspectRatio);
    QRect target(QPoint(0, 0), size);
    target.moveCenter(rect().center());
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(target, pixmap_);
  }

 private:
  QPixmap pixmap_;
};

// The nearest existing folder at or above path, for the chooser to open in.
QString nearestExistingFolder(const QString& path) {
  QFileInfo info(path.isEmpty() ? QDir::homePath() : path);
  while (!info.isDir()) {
    QString parent = info.absolutePath();
    if (parent == info.absoluteFilePath()) return QDir::homePath();
    info = QFileInfo(parent);
  }
  return info.absoluteFilePath();
}

}  // namespace

QWidget* makeLogo(const QByteArray& png, QWidget* parent) {
  QPixmap pixmap;
  if (!png.isEmpty() && pixmap.loadFromData(png, "PNG")) return new LogoView(pixmap, parent);
  auto* label = new QLabel("Velmorant", parent);
  label->setAlignment(Qt::AlignCenter);
  label->setMinimumSize(kLogoWidth, kLogoHeight);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 2.5);
  font.setBold(true);
  label->setFont(font);
  return label;
}

InstallerWindow::InstallerWindow(
    const std::string& initialDirectory, const QByteArray& logoPNG,
    const std::function<std::unique_ptr<InstallerActions>(InstallerView&, PostToGui)>&
        makeActions) {
  setWindowTitle(kWindowTitle);
  setFixedSize(kWindowWidth, kWindowHeight);

  field_ = new QLineEdit(qstr(initialDirectory), this);
  field_->setPlaceholderText("Каталог установки");
  browse_ = new QPushButton("Обзор…", this);
  progress_ = new QProgressBar(this);
  progress_->setRange(0, kProgressSteps);
  progress_->setValue(0);
  status_ = new QLabel(kInitialStatus, this);
  status_->setWordWrap(true);
  status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  install_ = new QPushButton("Установить", this);
  auto* separator = new QFrame(this);
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);

  auto* directoryRow = new QHBoxLayout;
  directoryRow->addWidget(field_, 1);
  directoryRow->addWidget(browse_);
  auto* rows = new QVBoxLayout(this);
  rows->addWidget(makeLogo(logoPNG, this));
  rows->addWidget(separator);
  rows->addWidget(new QLabel("Каталог установки", this));
  rows->addLayout(directoryRow);
  rows->addWidget(progress_);
  // The status line takes the spare height: long command output wraps into
  // it without moving the rows above.
  rows->addWidget(status_, 1);
  rows->addWidget(install_);
  field_->setFocus();

  actions_ = makeActions(*this, [this](std::function<void()> fn) { post(std::move(fn)); });
  connect(browse_, &QPushButton::clicked, this, [this] { browse(); });
  connect(install_, &QPushButton::clicked, this,
          [this] { actions_->installPressed(field_->text().toStdString()); });
}

InstallerWindow::~InstallerWindow() { actions_->waitForWorker(); }

void InstallerWindow::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void InstallerWindow::setProgress(double fraction) {
  progress_->setValue(int(std::lround(std::clamp(fraction, 0.0, 1.0) * kProgressSteps)));
}

void InstallerWindow::setStatus(const std::string& text) { status_->setText(qstr(text)); }

void InstallerWindow::setInputsEnabled(bool enabled) {
  field_->setEnabled(enabled);
  browse_->setEnabled(enabled);
  install_->setEnabled(enabled);
}

void InstallerWindow::showError(const std::string& text) {
  QMessageBox::critical(this, "Ошибка", qstr(text));
}

void InstallerWindow::closeAndQuit() {
  close();
  QCoreApplication::quit();
}

void InstallerWindow::closeEvent(QCloseEvent* event) {
  // The install cannot be stopped half-way without leaving a broken root;
  // the window stays until it has ended.
  if (actions_->installing()) {
    event->ignore();
    return;
  }
  event->accept();
}

void InstallerWindow::browse() {
  QString folder = QFileDialog::getExistingDirectory(
      this, "Каталог установки", nearestExistingFolder(field_->text().trimmed()));
  if (!folder.isEmpty()) field_->setText(folder);
}

}  // namespace velmorant::gui
