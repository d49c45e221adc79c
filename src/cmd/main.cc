#include <iostream>

int main() {
  std::cout << "tarnbayd 1.0.0\n";
  return 0;
}
