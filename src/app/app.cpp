#include "app/app.h"

#include "app/assembly.h"
#include "app/presentation.h"
#include "notices/center.h"

namespace app {

void run(const Start& start) {
  shell::Builder builder = make_builder();
  if (!start.claim_single_instance) builder.single_instance(nullptr);
  shell::Context context = build_context_on_large_stack();
  // Named by the identifier before the toolkit starts, so that every window
  // carries it from the first.
  auto backend = shell::platform_backend(context.identifier, start.prestart);
  builder.manage(notices::system_center(context.product_name, context.identifier));
  shell::Application application = build_or_exit(builder, std::move(context), std::move(backend));
  application.run(on_run_event);
}

}  // namespace app
