// The anchor of the terminal figures: a minimal ncurses program that draws the
// program's two first screens as the program does, from two files of 25 rows
// each (the title screen and the description screen with the menu prompt):
// the title with the cursor hidden, one key, then the description screen with
// the cursor shown behind the prompt, each key echoed there until ENTER.
// Each screen is drawn row by row with mvaddstr and shown with refresh.
#include <curses.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> rows_of(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> rows;
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  return rows;
}

void draw(const std::vector<std::string>& rows) {
  for (std::size_t row = 0; row < rows.size(); ++row) {
    if (!rows[row].empty()) mvaddstr(static_cast<int>(row), 0, rows[row].c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::vector<std::string> title = rows_of(argv[1]);
  const std::vector<std::string> menu = rows_of(argv[2]);
  const int prompt_row = std::stoi(argv[3]);
  const int prompt_column = std::stoi(argv[4]);
  initscr();
  raw();
  noecho();
  nonl();
  curs_set(0);
  draw(title);
  move(19, 0);  // row 20, where the title leaves its hidden cursor
  refresh();
  getch();
  erase();
  draw(menu);
  move(prompt_row - 1, prompt_column - 1);
  curs_set(1);
  refresh();
  for (;;) {
    const int key = getch();
    if (key == '\r' || key == '\n' || key == ERR) break;
    addch(static_cast<chtype>(key));
    refresh();
  }
  endwin();
  return 0;
}
