#include "app/app.h"

#include "app/assembly.h"
#include "app/presentation.h"
#include "notices/center.h"

namespace app {

void run() {
  shell::Builder builder = make_builder();
  shell::Context context = build_context_on_large_stack();
  builder.manage(notices::system_center(context.product_name));
  shell::Application application = build_or_exit(builder, std::move(context), shell::platform_backend());
  application.run(on_run_event);
}

}  // namespace app
