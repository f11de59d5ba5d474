#include "app/app.h"

int main() { app::run(); }
