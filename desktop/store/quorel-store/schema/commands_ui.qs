# Commands that carry notifications, menus and the account's sign-in.

extend CommandKind
  notification.create { notification: Notification }
  request.account.authorize { token: string [secret] }
  request.context_menu.show { menu: Menu }
