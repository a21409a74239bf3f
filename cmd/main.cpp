// The program: builds the link table, shortens the demonstration URL, prints its short link
// and serves the redirect on port 8080 until the server fails.
#include "service.hpp"

int main() { runService("8080"); }
