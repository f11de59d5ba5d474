#include "app/app.h"

#include "app/assembly.h"
#include "app/presentation.h"

namespace app {

void run() {
  shell::Builder builder = make_builder();
  shell::Context context = build_context_on_large_stack();
  shell::Application application = build_or_exit(builder, std::move(context), shell::platform_backend());
  application.run(on_run_event);
}

}  // namespace app
