// The workspace's frame: the command center (the rail), the context column and the project
// contents modal, which of them are open and how the shortcuts and the mobile navigation button
// switch them.

export class WorkspaceLayout {
  commandCenter = $state(false);
  contextOpen = $state(false);
  // "Show project contents": the open project's contents as a modal.
  projectContentsOpen = $state(false);
  // The context column's state when the sidebars were hidden.
  private rememberedContext = false;

  toggleSidebars() {
    if (this.commandCenter || this.contextOpen) {
      this.rememberedContext = this.contextOpen;
      this.commandCenter = false;
      this.contextOpen = false;
    } else {
      this.commandCenter = true;
      this.contextOpen = this.rememberedContext;
    }
  }

  // The mobile shell's navigation button: the command center opens or closes, and the context
  // column closes. `blocked` while something keeps the screen to itself.
  toggleMobileNavigation(blocked: boolean) {
    if (blocked) return;
    this.contextOpen = false;
    this.commandCenter = !this.commandCenter;
  }

  // The embedded browser takes the whole window: both sidebars close.
  browsing() {
    if (this.commandCenter || this.contextOpen) {
      this.commandCenter = false;
      this.contextOpen = false;
    }
  }

  // The context column, for a page that has one.
  toggleContext(hasContext: boolean) {
    if (hasContext) this.contextOpen = !this.contextOpen;
  }

  showProjectContents(inProject: boolean) {
    if (inProject) this.projectContentsOpen = true;
  }
}
